// Several fronts, through the real binary: this host and two others, f2 and
// f3, reached through a stand-in ssh. By default the stand-in does what ssh
// would on a front that is this very host: it runs the command line it was
// given (the tool's hidden "sync" or "front-state") here, with the request
// on its standard input. A test can make a front unreachable, failing, or
// answer with a state of its own.
#include <unistd.h>

#include <climits>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string ThisHost() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name);
  return std::string(name).substr(0, std::string(name).find('.'));
}

class FrontsE2E : public WithKamailio {
 protected:
  // A host that is one of three fronts.
  struct Fronts {
    explicit Fronts(const std::string& lxd_state = "{}") : host(lxd_state) {
      host.RealKamcmd();
      dir = host.box().Overlay("/var/lib/ssh-standin");
      Spit(host.box().Overlay("/etc/zarn-lxc") + "/zarn-lxc.conf",
           "kamailio_reload_delta = 0\nfronts = " + ThisHost() + " f2 f3\n");
      host.box().StandIn("/usr/bin/ssh", R"(#!/bin/sh
# ssh [-o OPTION]... -T FRONT -- COMMAND
while [ "$1" != "-T" ]; do shift; done
front=$2
command=$4
word=${command##* }
n=$(ls /var/lib/ssh-standin | grep -c "^input-$front-" || true)
cat > "/var/lib/ssh-standin/input-$front-$word-$n"
echo "ssh $front $word" >> )" + ShellQuote(host.box().dir() + "/events") +
                                             R"(
mode=/var/lib/ssh-standin/$front
if [ -f "$mode.unreachable" ]; then
  echo "ssh: connect to host $front port 22: No route to host" >&2
  exit 255
fi
if [ -f "$mode.fails" ]; then
  cat "$mode.fails" >&2
  exit 1
fi
if [ "$word" = front-state ] && [ -f "$mode.state" ]; then
  cat "$mode.state"
  exit 0
fi
exec /bin/sh -c "$command" < "/var/lib/ssh-standin/input-$front-$word-$n"
)");
    }
    void Unreachable(const std::string& front) const {
      Spit(dir + "/" + front + ".unreachable", "");
    }
    void Fails(const std::string& front, const std::string& why) const {
      Spit(dir + "/" + front + ".fails", why);
    }
    void State(const std::string& front, const std::string& json) const {
      Spit(dir + "/" + front + ".state", json + "\n");
    }
    void Reachable(const std::string& front) const {
      ::unlink((dir + "/" + front + ".unreachable").c_str());
      ::unlink((dir + "/" + front + ".fails").c_str());
      ::unlink((dir + "/" + front + ".state").c_str());
    }
    // What the run sent to `front` for `word`, in order.
    std::vector<std::string> Sent(const std::string& front, const std::string& word) const {
      std::vector<std::string> sent;
      for (int n = 0;; ++n) {
        std::string path = dir + "/input-" + front + "-" + word + "-" + std::to_string(n);
        if (::access(path.c_str(), F_OK) != 0) {
          // Numbers count every input to the front, whatever the word.
          if (n > 20) {
            break;
          }
          continue;
        }
        sent.push_back(Slurp(path));
      }
      return sent;
    }
    void ClearSent() const {
      for (const auto& front : {"f2", "f3"}) {
        for (int n = 0; n < 40; ++n) {
          for (const auto& word : {"sync", "front-state"}) {
            ::unlink((dir + "/input-" + front + "-" + word + "-" + std::to_string(n)).c_str());
          }
        }
      }
    }

    Host host;
    std::string dir;
  };
};

// The ssh lines of the events, sorted: the fronts are told at the same time.
std::vector<std::string> SshCalls(const std::string& events) {
  std::vector<std::string> calls;
  std::istringstream in(events);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ssh ")) {
      calls.push_back(line);
    }
  }
  std::sort(calls.begin(), calls.end());
  return calls;
}

TEST_F(FrontsE2E, LaunchTellsEveryOtherFrontOnceWithTheSiteByteForByte) {
  Fronts fronts;
  fronts.host.DefaultHttpsSite();
  RunOutput run =
      fronts.host.Run({"launch", "img", "t1", "--mem", "1GB", "--cpu", "0.5", "--hd", "2GiB"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(SshCalls(fronts.host.Events()),
            (std::vector<std::string>{"ssh f2 sync", "ssh f3 sync"}));
  const std::string site = Slurp(fronts.host.SitePath("t1"));
  for (const auto& front : {"f2", "f3"}) {
    auto sent = fronts.Sent(front, "sync");
    ASSERT_EQ(sent.size(), 1u) << front;
    // A launch changes no DID rule: dispatcher and domains only.
    EXPECT_EQ(sent[0], "zarn-lxc sync 1\nfqdn " + kFqdn + "\nkamailio tables\nsite t1 enabled " +
                           std::to_string(site.size()) + "\n" + site + "\napache\n");
  }
  // Each front (this host standing in for them) reloaded Kamailio and
  // Apache once more, from the same tables and the same site, and none
  // read its DID structures again.
  EXPECT_EQ(fronts.host.Site("t1"), "enabled");
  EXPECT_EQ(Slurp(fronts.host.SitePath("t1")), site);
  EXPECT_THAT(fronts.host.Events(), Not(HasSubstr("kamcmd htable.reload")));
  EXPECT_THAT(fronts.host.Events(), Not(HasSubstr("kamcmd mtree.reload")));

  // An import changes DID rules: every front reloads the three structures.
  fronts.ClearSent();
  fronts.host.ClearEvents();
  const std::string rules = fronts.host.box().dir() + "/rules.csv";
  Spit(rules, "\"Tenant name\",\"Pattern\"\nt1,4930123*\n");
  RunOutput import = fronts.host.Run({"did", "import", rules});
  ASSERT_EQ(import.status, 0) << import.out << import.err;
  for (const auto& front : {"f2", "f3"}) {
    auto sent = fronts.Sent(front, "sync");
    ASSERT_EQ(sent.size(), 1u) << front;
    EXPECT_EQ(sent[0], "zarn-lxc sync 1\nfqdn " + kFqdn + "\nkamailio\n");
  }
  const std::string events = fronts.host.Events();
  for (const auto& reload : {"kamcmd dialplan.reload\n", "kamcmd htable.reload did\n",
                             "kamcmd mtree.reload did_prefix\n"}) {
    size_t times = 0;
    for (size_t at = events.find(reload); at != std::string::npos;
         at = events.find(reload, at + 1)) {
      ++times;
    }
    // This front's round and the far fronts': f2 and f3 stand in on this
    // very host and share its ledger, so one round may serve both.
    EXPECT_GE(times, 2u) << reload;
  }
  EXPECT_THAT(Services().Kamcmd({"mtree.match", "did_prefix", "s:4930123456", "0"}),
              HasSubstr("PREFIX: 4930123"));
}

TEST_F(FrontsE2E, AFrontThatCannotBeReachedFailsTheRunNamingItAndTheChangeStays) {
  Fronts fronts;
  fronts.host.DefaultHttpsSite();
  fronts.Unreachable("f2");
  fronts.Fails("f3", "kamailio reload failed: error: 500 - Reload Failed\n");
  RunOutput run = fronts.host.Run({"launch", "img", "t1", "--hd", "2GiB"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.err,
            "front f2 could not be reached: ssh: connect to host f2 port 22: No route to host; it "
            "catches up at its next check --fix\n"
            "front f3: kamailio reload failed: error: 500 - Reload Failed; it catches up at its "
            "next check --fix\n");
  EXPECT_THAT(run.out, HasSubstr("I: Config container...\n"));
  // Nothing is undone: this front serves the tenant.
  EXPECT_EQ(Domains(), (Rows{{"t1", "1"}, {"t1." + kFqdn, "1"}, {"10.0.3.100", "1"}}));
  EXPECT_EQ(fronts.host.Site("t1"), "enabled");

  // check on this front names both; once they answer, --fix brings them in
  // step and the check is clean.
  fronts.Reachable("f3");
  fronts.Fails("f3", "error: 500 - broken\n");
  RunOutput check = fronts.host.Run({"check", "--format", "json"});
  EXPECT_EQ(check.status, 2) << check.out << check.err;
  EXPECT_EQ(Findings(check),
            (std::vector<std::string>{
                "- front: front f2 answers | front f2 could not be reached: ssh: connect to host "
                "f2 port 22: No route to host",
                "- front: front f3 answers | front f3: error: 500 - broken"}));
  fronts.Reachable("f2");
  fronts.Reachable("f3");
  EXPECT_EQ(fronts.host.Run({"check"}).status, 0);
}

TEST_F(FrontsE2E, CheckNamesWhatAnotherFrontServesDifferentlyAndFixPutsItRight) {
  Fronts fronts;
  fronts.host.DefaultHttpsSite();
  ASSERT_EQ(fronts.host.Run({"launch", "img", "t1", "--hd", "2GiB"}).status, 0);
  ASSERT_EQ(fronts.host.Run({"launch", "img", "t2", "--hd", "2GiB"}).status, 0);
  // f2 as the far side reports it, then with t1's site gone and t2's
  // domains not loaded (a reload it missed).
  RunOutput state = fronts.host.box().Exec({"/bin/sh", "-c",
                                            std::string(ZARN_BINARY) + " front-state <<'EOF'\n"
                                                                       "{\"loaded\": true, "
                                                                       "\"probe_rules\": true, "
                                                                       "\"samples\": {}}\nEOF\n"});
  ASSERT_EQ(state.status, 0) << state.err;
  auto json = nlohmann::json::parse(state.out);
  auto& sites = json["sites"];
  sites.erase(std::remove_if(sites.begin(), sites.end(),
                             [](const auto& site) { return site["name"] == "t1"; }),
              sites.end());
  auto& domains = json["domains"];
  domains.erase(
      std::remove_if(domains.begin(), domains.end(), [](const auto& row) { return row[1] == "2"; }),
      domains.end());
  fronts.State("f2", json.dump());

  RunOutput check = fronts.host.Run({"check", "--format", "json"});
  EXPECT_EQ(check.status, 2) << check.out << check.err;
  EXPECT_EQ(Findings(check),
            (std::vector<std::string>{
                "t1 apache@f2: site container-t1.conf | none",
                "t2 kamailio@f2: domain loaded: 10.0.3.101, t2, t2.pbx.example.net | none"}));
  RunOutput list = fronts.host.Run({"list", "--format", "csv"});
  EXPECT_THAT(list.out, HasSubstr("\"t1\",\"RUNNING\",\"10.0.3.100\""));
  EXPECT_THAT(list.out, HasSubstr("\"drift\""));

  fronts.ClearSent();
  fronts.host.ClearEvents();
  RunOutput fix = fronts.host.Run({"check", "--fix"});
  // f2 still answers with the state written above, so its findings stay;
  // what matters is what it was sent: t1's site as it is here, a reload.
  EXPECT_THAT(fix.out, HasSubstr("I: t1: putting its site on the other fronts as it is here\n"));
  const std::string site = Slurp(fronts.host.SitePath("t1"));
  bool site_sent = false;
  bool reload_sent = false;
  for (const auto& sent : fronts.Sent("f2", "sync")) {
    site_sent = site_sent || sent.find("site t1 enabled " + std::to_string(site.size()) + "\n" +
                                       site + "\n") != std::string::npos;
    reload_sent = reload_sent || sent.find("\nkamailio\n") != std::string::npos;
  }
  EXPECT_TRUE(site_sent);
  EXPECT_TRUE(reload_sent);
  fronts.Reachable("f2");
  EXPECT_EQ(fronts.host.Run({"check"}).status, 0);
}

TEST_F(FrontsE2E, SyncRefusesAFrontWithAnotherFqdnAndARequestItCannotRead) {
  Fronts fronts;
  const std::string exe = ZARN_BINARY;
  RunOutput other = fronts.host.box().Exec(
      {"/bin/sh", "-c",
       exe + " sync <<'EOF'\nzarn-lxc sync 1\nfqdn f1.example.net\nkamailio\nEOF\n"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err,
            "this front's FQDN is pbx.example.net, the asking front's f1.example.net: every "
            "front must have the same\n");
  RunOutput garbage = fronts.host.box().Exec({"/bin/sh", "-c", exe + " sync </dev/null"});
  EXPECT_EQ(garbage.status, 1);
  EXPECT_EQ(garbage.err, "not a sync request: its first line is not \"zarn-lxc sync 1\"\n");
  EXPECT_EQ(fronts.host.Events(), "");
  // Neither command is offered to an operator.
  RunOutput help = fronts.host.Run({"--help"});
  EXPECT_THAT(help.out, Not(HasSubstr("sync")));
  EXPECT_THAT(help.out, Not(HasSubstr("front-state")));
}

// The far side builds each site from its name, address and state, as the
// site writer does: a site edited by hand on the asking front (here one line
// more) is not copied, and this front's own site stays as it is.
TEST_F(FrontsE2E, SyncBuildsSitesItselfAndCopiesNoOtherText) {
  Fronts fronts;
  Host& host = fronts.host;
  host.Seed("web01", "10.0.3.15", 1);
  const std::string before = Slurp(host.SitePath("web01"));
  const std::string good =
      Slurp(std::string(ZARN_SOURCE_DIR) + "/tests/golden/container-web01.conf");
  std::string tool_shaped = std::regex_replace(good, std::regex("web01\\."), "web02.");
  tool_shaped = std::regex_replace(tool_shaped, std::regex("10\\.0\\.3\\.15"), "10.0.3.16");
  const std::string broken = tool_shaped + "\tInclude /etc/shadow\n";
  const std::string request =
      "zarn-lxc sync 1\nfqdn pbx.example.net\n"
      "site web01 enabled " +
      std::to_string(broken.size()) + "\n" +
      std::regex_replace(broken, std::regex("web02"), "web01") + "\n" + "site web02 enabled " +
      std::to_string(tool_shaped.size()) + "\n" + tool_shaped + "\n";
  const std::string file = host.box().dir() + "/request";
  Spit(file, request);
  RunOutput run = host.box().Exec({"/bin/sh", "-c", std::string(ZARN_BINARY) + " sync < " + file});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "site container-web01.conf: not of the shape the tool writes; left as it is\n");
  EXPECT_EQ(Slurp(host.SitePath("web01")), before);
  EXPECT_EQ(Slurp(host.SitePath("web02")), tool_shaped);
  EXPECT_EQ(host.Site("web02"), "enabled");
}

TEST_F(FrontsE2E, AHostThatIsNoneOfTheFrontsChangesNothing) {
  Host host;
  Spit(host.box().Overlay("/etc/zarn-lxc") + "/zarn-lxc.conf",
       "kamailio_reload_delta = 0\nfronts = f1 f2\n");
  RunOutput run = host.Run({"delete", "t1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(host.Events(), "");
  EXPECT_EQ(
      run.err, "this host (" + [] {
        char name[HOST_NAME_MAX + 1] = {};
        ::gethostname(name, sizeof name);
        return std::string(name);
      }() + ") is not one of the fronts the settings list (f1 f2)\n");
}

}  // namespace
}  // namespace zarn::testing
