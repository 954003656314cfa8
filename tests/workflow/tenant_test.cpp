// A tenant's whole life against the real services (tests/workflow/tier.h):
// launch, rename, delete, check and its repairs, and calls while the tool
// works.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process.h"
#include "tests/support/tenant_probes.h"
#include "tests/workflow/tier.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kOld = kPrefix + "t1";
const std::string kNew = kPrefix + "t2";
const std::string kOldDomain = kOld + "." + kFqdn;
const std::string kNewDomain = kNew + "." + kFqdn;

// A SIP request from inside the container to the address its proxy settings
// name; the status line of the final reply.
std::string SipFromContainer(const std::string& name, const std::string& proxy,
                             const std::string& uri, const std::string& call_id) {
  return Output(Lxc({"exec", name, "--", "sip-send", proxy, "OPTIONS", uri, call_id}));
}

TEST_F(TenantLifecycle, LaunchRenameAndDeleteReachEveryService) {
  // ---- launch: routed by Kamailio, served by Apache, proxy settings pushed
  RunOutput launch =
      Tool({"launch", kImage, kOld, "--mem", "512MB", "--cpu", "1", "--hd", "2GiB"}, true);
  ASSERT_EQ(launch.status, 0) << launch.err;
  EXPECT_THAT(launch.out, MatchesRegex("I: Init container...\n"
                                       "I: Start container...\n"
                                       "I: Container is not running. Run it!\n"
                                       "(I: waiting for container IP...\n)+"
                                       "I: Config container...\n"));
  EXPECT_EQ(launch.err, "");
  EXPECT_EQ(State(kOld), "RUNNING");
  const std::string address = Address(kOld);
  ASSERT_FALSE(address.empty());

  EXPECT_EQ(services().Query("SELECT domain, did FROM domain ORDER BY id"),
            (Rows{{kOld, "1"}, {kOldDomain, "1"}, {address, "1"}}));
  EXPECT_EQ(services().Query("SELECT setid, destination, description FROM dispatcher"),
            (Rows{{"1", "sip:" + address + ":5060", kOld + " default"}}));
  EXPECT_THAT(LoadedDomains(), HasSubstr(kOldDomain));
  EXPECT_THAT(LoadedDestinations(), HasSubstr("sip:" + address + ":5060"));

  const std::string settings = Pull(kOld, kSettings);
  EXPECT_EQ(settings, Settings(kOld));

  EXPECT_EQ(fs::read_symlink(EnabledSite(kOld)), "../sites-available/container-" + kOld + ".conf");
  EXPECT_EQ(apache().ConfigTest(), "");
  EXPECT_EQ(apache().HttpAnswer(kOldDomain, "/a?b=1"), "302 https://" + kOldDomain + "/a?b=1");
  ASSERT_TRUE(WaitForWebPage(kOld, address));
  EXPECT_EQ(apache().HttpsBody(kOldDomain, "/"), WebPage(kOld));
  // A name that no tenant has gets the default HTTPS site, not the tenant.
  EXPECT_THAT(apache().HttpsAnswer("nobody." + kFqdn), StartsWith("421 "));

  // ---- SIP both ways: a request for the tenant's domain and one for a
  // number imported for it reach its PBX through Kamailio, which forwards
  // them from its socket on the bridge; the PBX reaches Kamailio at the
  // proxy address of its settings.
  RunOutput import =
      box_->Run({"did", "import"}, "\"Tenant name\",\"Pattern\"\n\"" + kOld + "\",\"4930123*\"\n");
  ASSERT_EQ(import.status, 0) << import.err;
  EXPECT_EQ(import.out, "Imported 1 records\n");
  const std::string did_uri = "sip:4930123456@" + kFqdn;
  const std::string old_uri = "sip:" + kOldDomain;
  ASSERT_TRUE(WaitForSipPort(kOld));
  ExpectRoutedTo("OPTIONS", old_uri, kOld, "domain-1");
  ExpectRoutedTo("INVITE", did_uri, kOld, "did-1");
  std::smatch proxy;
  ASSERT_TRUE(std::regex_search(settings, proxy, std::regex("outboundproxy=([0-9.]+),force")))
      << settings;
  EXPECT_EQ(SipFromContainer(kOld, proxy[1], old_uri, "outbound-1"), "SIP/2.0 200 OK\n");
  EXPECT_THAT(ArrivedAt(kOld, "outbound-1"), StartsWith(ForwardedByKamailio("OPTIONS", old_uri)));

  // ---- LXD refuses to rename a running container, and nothing else moves
  EXPECT_EQ(TenantRowAgainstLxd(kOld), "");
  RunOutput refused = Tool({"rename", kOld, kNew});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(FirstLine(refused.err), "Error: Renaming of running container not allowed");
  EXPECT_EQ(State(kOld), "RUNNING");
  EXPECT_EQ(services().Query("SELECT domain FROM domain ORDER BY id"),
            (Rows{{kOld}, {kOldDomain}, {address}}));
  EXPECT_TRUE(fs::exists(Site(kOld)));

  // ---- rename the stopped tenant: everything under the new name
  RunOutput stop = Tool({"stop", kOld});
  ASSERT_EQ(stop.status, 0) << stop.err;
  RunOutput rename = Tool({"rename", kOld, kNew}, true);
  ASSERT_EQ(rename.status, 0) << rename.err;
  EXPECT_EQ(rename.out, "");
  EXPECT_EQ(rename.err, "");
  EXPECT_EQ(State(kOld), "");
  EXPECT_EQ(State(kNew), "STOPPED");

  EXPECT_EQ(services().Query("SELECT domain, did FROM domain ORDER BY id"),
            (Rows{{kNew, "1"}, {kNewDomain, "1"}, {address, "1"}}));
  // LXD's rename keeps the container's identity, which its tenant row holds.
  EXPECT_EQ(TenantRowAgainstLxd(kNew), "");
  EXPECT_THAT(LoadedDomains(), HasSubstr(kNewDomain));
  EXPECT_THAT(LoadedDomains(), Not(HasSubstr(kOld)));
  EXPECT_THAT(LoadedDestinations(), HasSubstr("sip:" + address + ":5060"));

  EXPECT_EQ(Pull(kNew, "/etc/hostname"), kNew);
  EXPECT_EQ(Pull(kNew, "/etc/hosts"), "127.0.0.1 localhost\n127.0.1.1 " + kNew + "\n");
  EXPECT_EQ(Pull(kNew, kSettings), Settings(kNew));

  EXPECT_FALSE(fs::exists(fs::symlink_status(Site(kOld))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(EnabledSite(kOld))));
  EXPECT_EQ(fs::read_symlink(EnabledSite(kNew)), "../sites-available/container-" + kNew + ".conf");
  // The launch's site, with the new domain in both ServerName lines.
  std::string site = Slurp(std::string(ZARN_SOURCE_DIR) + "/tests/golden/container-web01.conf");
  site = std::regex_replace(site, std::regex("web01\\.pbx\\.example\\.net"), kNewDomain);
  site = std::regex_replace(site, std::regex("10\\.0\\.3\\.15"), address);
  EXPECT_EQ(Slurp(Site(kNew)), site);
  EXPECT_EQ(apache().ConfigTest(), "");
  EXPECT_EQ(apache().HttpAnswer(kNewDomain, "/"), "302 https://" + kNewDomain + "/");
  EXPECT_EQ(apache().HttpAnswer(kOldDomain, "/"), "200 ");  // the default site now

  RunOutput start = Tool({"start", kNew});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(Address(kNew), address) << "Kamailio and Apache still send the tenant to " << address;
  ASSERT_TRUE(WaitForWebPage(kNew, Address(kNew)));
  EXPECT_EQ(apache().HttpsBody(kNewDomain, "/"), WebPage(kNew));
  const std::string new_uri = "sip:" + kNewDomain;
  ASSERT_TRUE(WaitForSipPort(kNew));
  ExpectRoutedTo("OPTIONS", new_uri, kNew, "domain-2");
  ExpectRoutedTo("INVITE", did_uri, kNew, "did-2");
  EXPECT_EQ(SipToKamailio("OPTIONS", old_uri, "domain-old"), "SIP/2.0 404 Not here\n");

  // ---- delete: nothing of the tenant remains
  RunOutput del = Tool({"delete", kNew}, true);
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "I: stopping " + kNew + "\nI: deleting " + kNew + "\n");
  EXPECT_EQ(del.err, "");
  EXPECT_EQ(State(kNew), "");
  for (const char* table : {"domain", "domain_attrs", "dispatcher", "dialplan"}) {
    EXPECT_EQ(services().Query(std::string("SELECT COUNT(*) FROM ") + table), (Rows{{"0"}}))
        << table;
  }
  EXPECT_THAT(LoadedDomains(), Not(HasSubstr(kPrefix)));
  EXPECT_THAT(LoadedDestinations(), Not(HasSubstr(address)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Site(kNew))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(EnabledSite(kNew))));
  EXPECT_EQ(apache().ConfigTest(), "");
  EXPECT_EQ(apache().HttpAnswer(kNewDomain, "/"), "200 ");
  EXPECT_EQ(SipToKamailio("OPTIONS", new_uri, "domain-3"), "SIP/2.0 404 Not here\n");
  EXPECT_EQ(SipToKamailio("INVITE", did_uri, "did-3"), "SIP/2.0 404 Not here\n");
}

// Kamailio reloads its dispatcher and dialplan at most every 5 s here: a
// reload by hand waits its turn.
void ReloadKamailio(KamailioServices& services) {
  for (const auto& method : std::vector<std::vector<std::string>>{{"dispatcher.reload"},
                                                                  {"domain.reload"},
                                                                  {"dialplan.reload"},
                                                                  {"htable.reload", "did"},
                                                                  {"mtree.reload", "did_prefix"}}) {
    for (int i = 0; i < 70; ++i) {
      if (services.Kamcmd(method).find("ngoing reload") == std::string::npos) {
        break;
      }
      ::usleep(100'000);
    }
  }
}

// The findings of a check in its JSON form, "service: expected | found".
std::vector<std::string> Findings(const RunOutput& run) {
  std::vector<std::string> lines;
  std::string text = run.out;
  std::smatch m;
  std::regex finding(
      "\"service\": \"([^\"]*)\",\\s*\"expected\": \"((?:[^\"\\\\]|\\\\.)*)\",\\s*\"found\": "
      "\"((?:[^\"\\\\]|\\\\.)*)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), finding);
       it != std::sregex_iterator(); ++it) {
    lines.push_back((*it)[1].str() + ": " + (*it)[2].str() + " | " + (*it)[3].str());
  }
  return lines;
}

// On the real services: a launch killed right after its first Kamailio
// reload is not clean, check --fix makes it clean (SIP reaches the tenant,
// Apache serves its page); then each drift seeded by hand is named alone by
// check, repaired by check --fix, and check is clean again.
TEST_F(TenantLifecycle, CheckFindsAndFixRepairsKilledLaunchAndSeededDrifts) {
  const std::string name = kPrefix + "t3";
  const std::string domain = name + "." + kFqdn;
  // kamcmd is Kamailio's own; after its first reload that Kamailio carried
  // out the run is killed. A reload refused within Kamailio's reload interval
  // (the test before this one may have just reloaded) does not count: the
  // tool waits and tries again, as it does on a real host.
  const std::string real = box_->dir() + "/kamcmd-real";
  Spit(real, Slurp("/usr/sbin/kamcmd"));
  ::chmod(real.c_str(), 0755);
  const std::string armed = box_->dir() + "/kill-armed";
  box_->StandIn("/usr/sbin/kamcmd",
                "#!/bin/sh\nout=$('" + real +
                    "' \"$@\")\ns=$?\n[ -n \"$out\" ] && printf '%s\\n' \"$out\"\n"
                    "case \"$out\" in *error:*) ;; *) if [ -f '" +
                    armed + "' ]; then rm -f '" + armed +
                    "'; kill -9 $PPID; fi ;; esac\nexit $s\n");
  Spit(armed, "");
  RunOutput launch = Tool({"launch", kImage, name, "--mem", "512MB", "--hd", "2GiB"});
  EXPECT_NE(launch.status, 0);
  EXPECT_EQ(State(name), "RUNNING");
  const std::string address = Address(name);
  ASSERT_FALSE(address.empty());

  RunOutput check = Tool({"check", name, "--format", "json"});
  EXPECT_EQ(check.status, 2) << check.out << check.err;
  EXPECT_THAT(Findings(check),
              ::testing::ElementsAre(StartsWith("kamailio: domain loaded: "),
                                     "apache: site container-" + name + ".conf | none"));
  RunOutput fix = Tool({"check", name, "--fix"}, true);
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_EQ(Tool({"check", name}).status, 0);
  ASSERT_TRUE(WaitForWebPage(name, address));
  EXPECT_EQ(apache().HttpsBody(domain, "/"), WebPage(name));
  ASSERT_TRUE(WaitForSipPort(name));
  EXPECT_EQ(SipToKamailio("OPTIONS", "sip:" + domain, "fixed-1"), "SIP/2.0 200 OK\n");
  EXPECT_THAT(ArrivedAt(name, "fixed-1"),
              StartsWith(ForwardedByKamailio("OPTIONS", "sip:" + domain)));

  RunOutput import =
      box_->Run({"did", "import"}, "\"Tenant name\",\"Pattern\"\n\"" + name + "\",\"4930123*\"\n");
  ASSERT_EQ(import.status, 0) << import.err;

  const std::string site = "container-" + name + ".conf";
  const std::string did =
      services().Query("SELECT did FROM domain WHERE domain = ?", {mysql::Param::Text(name)})[0][0];
  struct Case {
    const char* what;
    std::function<void()> drift;
    std::vector<std::string> findings;
    bool apache_reload = false;  // the repair reloads Apache
  };
  const Case cases[] = {
      {"tenant domain row deleted",
       [&] {
         services().Exec("DELETE FROM domain WHERE domain = ?", {mysql::Param::Text(domain)});
         ReloadKamailio(services());
       },
       {"database: domain row " + domain + " | none"}},
      {"dispatcher points elsewhere",
       [&] {
         services().Exec("UPDATE dispatcher SET destination = 'sip:10.0.3.99:5060'");
         ReloadKamailio(services());
       },
       {"database: dispatcher sip:" + address + ":5060 | sip:10.0.3.99:5060"}},
      {"Kamailio not reloaded",
       [&] {
         services().Exec(
             "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, "
             "repl_exp, attrs) VALUES (1, 1, 2, '4960*', 0, '', '', ?)",
             {mysql::Param::Text(did)});
       },
       {"kamailio: dialplan loaded: 4960 -> did " + did + " | 4960 -> no rule"}},
      {"site removed", [&] { fs::remove(Site(name)); }, {"apache: site " + site + " | none"}},
      {"site disabled",
       [&] { fs::remove(EnabledSite(name)); },
       {"apache: site " + site + " enabled | disabled"}},
      {"settings edited",
       [&] {
         Spit(box_->dir() + "/edited", "[general](+)\noutboundproxy=10.9.9.9,force\n");
         Lxc({"file", "push", box_->dir() + "/edited", name + kSettings});
       },
       {"pbx: settings outboundproxy=" + ProxyAddress() + ",force fromdomain=" + domain +
        " | settings outboundproxy=10.9.9.9,force fromdomain="}},
      {"host name changed",
       [&] {
         Spit(box_->dir() + "/hostname", "other\n");
         Lxc({"file", "push", box_->dir() + "/hostname", name + "/etc/hostname"});
       },
       {"container: host name " + name + " | host name other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.drift();
    RunOutput found = Tool({"check", name, "--format", "json"});
    EXPECT_EQ(Findings(found), c.findings) << found.out << found.err;
    EXPECT_EQ(found.status, 2);
    RunOutput fixed = Tool({"check", name, "--fix"}, c.apache_reload);
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    RunOutput clean = Tool({"check", name});
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  }
  // Still routed and served after all the repairs.
  EXPECT_EQ(SipToKamailio("OPTIONS", "sip:" + domain, "fixed-2"), "SIP/2.0 200 OK\n");
  EXPECT_EQ(apache().HttpsBody(domain, "/"), WebPage(name));
  Lxc({"delete", "--force", name});
}

// The DID rules under the did of a name's own domain row.
std::string RulesOf(KamailioServices& services, const std::string& name) {
  return services.Query(
      "SELECT COUNT(*) FROM dialplan d JOIN domain m ON d.attrs = m.did WHERE m.domain = ?",
      {mysql::Param::Text(name)})[0][0];
}

// A rename that stopped right after LXD's (a kill, a broken settings file):
// "check --fix --prune" after the tenant was started again finishes the
// rename instead of pruning the old name's records, so its numbers still
// ring it under the new name.
TEST_F(TenantLifecycle, FixFinishesARenameThatStoppedAfterLxdAndKeepsItsNumbers) {
  const std::string name = kPrefix + "t4";
  const std::string renamed = kPrefix + "t0";  // sorts before the old name
  const std::string domain = renamed + "." + kFqdn;
  ASSERT_EQ(Tool({"launch", kImage, name, "--mem", "512MB", "--hd", "2GiB"}, true).status, 0);
  RunOutput import = box_->Run({"did", "import"}, "\"Tenant name\",\"Pattern\"\n\"" + name +
                                                      "\",\"4931*\"\n\"" + name + "\",\"4932*\"\n");
  ASSERT_EQ(import.status, 0) << import.err;
  ASSERT_TRUE(Lxc({"stop", name}).status);
  ASSERT_TRUE(Lxc({"rename", name, renamed}).status);
  ASSERT_TRUE(Lxc({"start", renamed}).status);
  std::string address;
  for (int i = 0; i < 30 && (address = Address(renamed)).empty(); ++i) {
    ::sleep(1);
  }
  ASSERT_FALSE(address.empty());

  RunOutput fix = Tool({"check", "--fix", "--prune"}, true);
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_THAT(fix.out, HasSubstr("I: " + renamed + ": finishing its rename from " + name));
  EXPECT_EQ(TenantRowAgainstLxd(renamed), "");
  RunOutput after = Tool({"check", renamed});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ(RulesOf(services(), renamed), "2");
  ASSERT_TRUE(WaitForSipPort(renamed));
  EXPECT_EQ(SipToKamailio("INVITE", "sip:4932777@" + kFqdn, "renamed-did"), "SIP/2.0 200 OK\n");
  EXPECT_THAT(ArrivedAt(renamed, "renamed-did"),
              StartsWith(ForwardedByKamailio("INVITE", "sip:4932777@" + kFqdn)));
  ASSERT_TRUE(WaitForWebPage(renamed, address));
  EXPECT_EQ(apache().HttpsBody(domain, "/"), WebPage(renamed));
  ASSERT_EQ(Tool({"delete", renamed}, true).status, 0);
}

// "check --fix --prune" over and over beside launches, a delete and a rename
// of other tenants: each repair acts on a picture read afresh under the
// tenant's lock, so every command succeeds, no tenant ends unrouted, no rule
// is lost, and the last check is clean.
TEST_F(TenantLifecycle, FixInALoopBesideLaunchesADeleteAndARename) {
  const std::string c1 = kPrefix + "c1", c2 = kPrefix + "c2", c3 = kPrefix + "c3";
  const std::string c4 = kPrefix + "c4", c5 = kPrefix + "c5";
  std::atomic<bool> stop = false;
  std::atomic<int> rounds = 0;
  std::vector<std::string> failed_rounds;
  std::thread fixer([&] {
    // Bounded: at most 80 rounds, and never past the commands below.
    while (!stop && rounds < 80) {
      RunOutput run = box_->Run({"check", "--fix", "--prune"});
      ++rounds;
      if (run.status == 1) {
        failed_rounds.push_back(run.err);
      }
    }
  });
  auto together = [](const std::vector<std::function<RunOutput()>>& commands) {
    std::vector<RunOutput> outputs(commands.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < commands.size(); ++i) {
      threads.emplace_back([&, i] { outputs[i] = commands[i](); });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    return outputs;
  };
  auto launch = [](const std::string& name) {
    return [name] { return box_->Run({"launch", kImage, name, "--mem", "512MB", "--hd", "2GiB"}); };
  };
  for (const auto& run : together({launch(c1), launch(c2), launch(c3)})) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
  std::string rules = "\"Tenant name\",\"Pattern\"\n";
  for (const auto& [name, prefix] :
       std::vector<std::pair<std::string, std::string>>{{c1, "4941"}, {c2, "4942"}, {c3, "4943"}}) {
    rules += "\"" + name + "\",\"" + prefix + "1*\"\n\"" + name + "\",\"" + prefix + "2*\"\n";
  }
  RunOutput import = box_->Run({"did", "import"}, rules);
  EXPECT_EQ(import.status, 0) << import.err;
  auto rename = [&] {
    RunOutput stopped = box_->Run({"stop", c2});
    if (stopped.status != 0) {
      return stopped;
    }
    RunOutput renamed = box_->Run({"rename", c2, c4});
    if (renamed.status != 0) {
      return renamed;
    }
    RunOutput started = box_->Run({"start", c4});
    return started;
  };
  for (const auto& run : together({[&] {
                                     return box_->Run({"delete", c3});
                                   },
                                   rename, launch(c5)})) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
  stop = true;
  fixer.join();
  EXPECT_GE(rounds, 2);  // each round waits for the tenants it repairs
  EXPECT_EQ(failed_rounds, std::vector<std::string>{});

  // The rename leaves the tenant's records at its old address until it has
  // started again: one repair after it, then nothing is left.
  RunOutput last_fix = Tool({"check", "--fix", "--prune"});
  EXPECT_NE(last_fix.status, 1) << last_fix.out << last_fix.err;
  RunOutput last = Tool({"check"});
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  EXPECT_EQ(RulesOf(services(), c1), "2");
  EXPECT_EQ(RulesOf(services(), c4), "2");
  EXPECT_EQ(services().Query("SELECT COUNT(*) FROM domain WHERE domain = ?",
                             {mysql::Param::Text(c3)})[0][0],
            "0");
  ForgetNeighbours();
  for (const auto& [name, number] : std::vector<std::pair<std::string, std::string>>{
           {c1, "4941100"}, {c4, "4942200"}, {c5, ""}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WaitForSipPort(name));
    const std::string uri = "sip:" + name + "." + kFqdn;
    EXPECT_EQ(SipToKamailio("OPTIONS", uri, name + "-loop"), "SIP/2.0 200 OK\n");
    if (!number.empty()) {
      const std::string did_uri = "sip:" + number + "@" + kFqdn;
      EXPECT_EQ(SipToKamailio("INVITE", did_uri, name + "-loop-did"), "SIP/2.0 200 OK\n");
      EXPECT_THAT(ArrivedAt(name, name + "-loop-did"),
                  StartsWith(ForwardedByKamailio("INVITE", did_uri)));
    }
  }
  for (const auto& name : {c1, c4, c5}) {
    Tool({"delete", name}, true);
  }
}

// A tenant's root user adds a bridge with an address of its own choosing;
// LXD lists it before eth0. The tenant stays at the address of the device
// LXD attached: list shows it, check finds nothing to change, and a repair
// registers nothing at the bridge's address.
TEST_F(TenantLifecycle, ABridgeInsideTheContainerDoesNotMoveTheTenant) {
  const std::string name = kPrefix + "t4";
  RunOutput launch = Tool({"launch", kImage, name, "--hd", "2GiB"}, true);
  ASSERT_EQ(launch.status, 0) << launch.out << launch.err;
  const std::string address = Address(name);
  ASSERT_FALSE(address.empty());
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"ip", "link", "add", "docker0", "type", "bridge"},
        {"ip", "addr", "add", "172.17.0.1/16", "dev", "docker0"},
        {"ip", "link", "set", "docker0", "up"}}) {
    std::vector<std::string> args{"exec", name, "--"};
    args.insert(args.end(), command.begin(), command.end());
    ASSERT_TRUE(Lxc(args).status);
  }
  EXPECT_THAT(Address(name), HasSubstr("172.17.0.1"));  // what "lxc list -c 4" shows first

  RunOutput list = Tool({"list", "--format", "csv"});
  EXPECT_THAT(list.out, HasSubstr("\n\"" + name + "\",\"RUNNING\",\"" + address + "\","));
  RunOutput check = Tool({"check", name});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  RunOutput fix = Tool({"check", name, "--fix"});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_EQ(services().Query("SELECT COUNT(*) FROM domain WHERE domain = '172.17.0.1'")[0][0], "0");
  EXPECT_EQ(services().Query("SELECT COUNT(*) FROM domain WHERE domain = ?",
                             {mysql::Param::Text(address)})[0][0],
            "1");
  Lxc({"delete", "--force", name});
}

// ---- calls while the tool works ----

// SIPp as a carrier: whole calls (INVITE, 100/200, ACK, a short hold, BYE)
// for sip:USER@HOST, sent through the private Kamailio on loopback at a
// fixed rate, in the background until Finish.
class Carrier {
 public:
  struct Counts {
    long successful = -1;
    long failed = -1;
    std::string rc;      // SIPp's exit status and a newline
    std::string screen;  // its last statistics screen, for messages
  };

  // `port`: SIPp's own, one per carrier.
  Carrier(const std::string& dir, const std::string& user, const std::string& host, int rate,
          int port)
      : dir_(dir) {
    fs::create_directories(dir_);
    Spit(dir_ + "/call.xml", Scenario(host));
    auto& services = *KamailioServices::Get();
    const std::string target = services.sip_host() + ":" + std::to_string(services.sip_port());
    // Bounded twice over: a number of calls and a time.
    const std::string sipp = "sipp -sf call.xml -s " + user + " " + target + " -i 127.0.0.1 -p " +
                             std::to_string(port) + " -r " + std::to_string(rate) + " -m " +
                             std::to_string(rate * 240) + " -nostdin -timeout 300";
    // The shell keeps a copy of the descriptors it redirects for as long
    // as SIPp runs: none of them may be a pipe that someone reads to its end.
    RunProcess("/bin/sh",
               {"-c", "cd '" + dir_ + "' && { " + sipp +
                          " > screen 2>&1 & echo $! > pid; wait $!; echo $? > rc; } < /dev/null "
                          "> /dev/null 2>&1 &"},
               Capture::kNone);
    for (int i = 0; i < 100 && !fs::exists(dir_ + "/pid"); ++i) {
      ::usleep(20'000);
    }
    sipp_ = static_cast<pid_t>(Number(Slurp(dir_ + "/pid")));
  }
  ~Carrier() { (void)Finish(); }

  // Stops placing calls, lets those under way end, and counts.
  Counts Finish() {
    if (sipp_ > 0) {
      // SIPp's own way to end: no new calls, the open ones finish.
      ::kill(sipp_, SIGUSR1);
      for (int i = 0; i < 600 && !fs::exists(dir_ + "/rc"); ++i) {
        ::usleep(100'000);
      }
      sipp_ = 0;
    }
    Counts counts;
    counts.rc = Slurp(dir_ + "/rc");
    std::string screen = Slurp(dir_ + "/screen");
    // The last screen's cumulative column.
    size_t last = screen.rfind("Successful call");
    size_t begin = screen.rfind("Call-rate", last);
    counts.screen = screen.substr(begin == std::string::npos ? 0 : begin);
    counts.successful = Cumulative(screen, "Successful call");
    counts.failed = Cumulative(screen, "Failed call");
    return counts;
  }

 private:
  static long Cumulative(const std::string& screen, const std::string& label) {
    size_t at = screen.rfind(label);
    if (at == std::string::npos) {
      return -1;
    }
    std::string line = screen.substr(at, screen.find('\n', at) - at);
    size_t bar = line.rfind('|');
    return bar == std::string::npos ? -1 : Number(line.substr(bar + 1));
  }

  // The whole number at the start of `text` after blanks; -1 for none.
  static long Number(const std::string& text) {
    size_t begin = text.find_first_not_of(' ');
    long number = -1;
    if (begin != std::string::npos) {
      std::from_chars(text.data() + begin, text.data() + text.size(), number);
    }
    return number;
  }

  // The call, with the request URI's host given (SIPp's built-in uac has
  // the address it sends to there, which names no tenant domain).
  static std::string Scenario(const std::string& host) {
    const std::string uri = "sip:[service]@" + host;
    const std::string head =
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:carrier@[local_ip]:[local_port]>;tag=[call_number]\n"
        "To: <" +
        uri +
        ">[peer_tag_param]\n"
        "Call-ID: [call_id]\n"
        "Max-Forwards: 70\n";
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
           "<scenario name=\"carrier call\">\n"
           "<send retrans=\"500\" start_rtd=\"true\"><![CDATA[\n"
           "INVITE " +
           uri + " SIP/2.0\n" + head +
           "CSeq: 1 INVITE\n"
           "Contact: <sip:carrier@[local_ip]:[local_port]>\n"
           "Content-Length: 0\n\n"
           "]]></send>\n"
           "<recv response=\"100\" optional=\"true\"/>\n"
           "<recv response=\"180\" optional=\"true\"/>\n"
           "<recv response=\"200\" rtd=\"true\"/>\n"
           "<send><![CDATA[\n"
           "ACK " +
           uri + " SIP/2.0\n" + head +
           "CSeq: 1 ACK\n"
           "Content-Length: 0\n\n"
           "]]></send>\n"
           "<pause milliseconds=\"200\"/>\n"
           "<send retrans=\"500\"><![CDATA[\n"
           "BYE " +
           uri + " SIP/2.0\n" + head +
           "CSeq: 2 BYE\n"
           "Content-Length: 0\n\n"
           "]]></send>\n"
           "<recv response=\"200\" crlf=\"true\"/>\n"
           "</scenario>\n";
  }

  std::string dir_;
  pid_t sipp_ = 0;
};

// DID routing rules in the import's form: `count` numbers PREFIX000000 ...
// for the tenant, and its pattern.
std::string Rules(const std::string& tenant, const std::string& prefix, int count,
                  const std::string& pattern) {
  std::string text = "\"" + tenant + "\",\"" + pattern + "\"\n";
  for (int i = 0; i < count; ++i) {
    text += "\"" + tenant + "\",\"" + prefix + fmt::format("{:06}", i) + "\"\n";
  }
  return text;
}

// Two tenants carry calls (one by its domain, one by an imported number)
// while three others are launched at once and a few thousand rules are
// imported: no call to the two fails, and every launched tenant answers a
// call through Kamailio the moment its launch returns.
TEST_F(TenantLifecycle, CallsToOtherTenantsNeverFailWhileTenantsAreLaunchedAndRulesImported) {
  ZARN_SKIP_UNLESS(fs::exists("/usr/bin/sipp"), "SIPp is not installed (tests/setup/db.sh)");
  const std::vector<std::string> steady = {kPrefix + "s1", kPrefix + "s2"};
  const std::vector<std::string> launched = {kPrefix + "l1", kPrefix + "l2", kPrefix + "l3"};
  const std::string dir = box_->dir() + "/live";
  fs::create_directories(dir);

  // Runs of the tool at once in the sandbox; the moment each launch
  // returns, an INVITE for the new tenant's domain through Kamailio, then
  // Kamailio's loaded domains.
  const std::string kamailio = services().sip_host() + ":" + std::to_string(services().sip_port());
  auto launch_at_once = [&](const std::vector<std::string>& names) {
    std::string script = "cd '" + dir + "'\n";
    for (const auto& name : names) {
      script += "( \"$0\" launch " + kImage + " " + name + " --mem 256MB --hd 2GiB > " + name +
                ".out 2>&1; echo $? > " + name +
                ".rc; /usr/sbin/ip neigh flush dev lxdbr0; perl '" + kSipSend + "' " + kamailio +
                " INVITE sip:" + name + "." + kFqdn + " launched-" + name + " > " + name +
                ".call 2>&1; /usr/sbin/kamcmd domain.dump > " + name + ".loaded ) &\n";
    }
    script += "wait\n";
    box_->Exec({"/bin/sh", "-c", script, ZARN_BINARY});
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      EXPECT_EQ(Slurp(dir + "/" + name + ".rc"), "0\n") << Slurp(dir + "/" + name + ".out");
      EXPECT_EQ(Slurp(dir + "/" + name + ".call"), "SIP/2.0 200 OK\n")
          << "the tenant does not answer when its launch returns";
      EXPECT_THAT(ArrivedAt(name, "launched-" + name),
                  StartsWith(ForwardedByKamailio("INVITE", "sip:" + name + "." + kFqdn)));
      EXPECT_THAT(Slurp(dir + "/" + name + ".loaded"), HasSubstr(name + "." + kFqdn))
          << "Kamailio has not loaded the tenant when its launch returns";
    }
  };

  launch_at_once(steady);
  std::string rules = "\"Tenant name\",\"Pattern\"\n" + Rules(steady[0], "4931", 1000, "4930123*") +
                      Rules(steady[1], "4932", 1000, "4940123*");
  RunOutput import = box_->Run({"did", "import"}, rules);
  ASSERT_EQ(import.status, 0) << import.err;
  for (const auto& name : steady) {
    ASSERT_TRUE(WaitForSipPort(name)) << name;
  }

  Carrier by_domain(dir + "/by-domain", "alice", steady[0] + "." + kFqdn, 20, 5091);
  Carrier by_number(dir + "/by-number", "4940123456", services().sip_host(), 20, 5092);
  ::sleep(2);  // calls before the tool starts, too

  launch_at_once(launched);
  rules += Rules(launched[0], "4933", 1000, "4950123*") +
           Rules(launched[1], "4934", 500, "4960123*") +
           Rules(launched[2], "4935", 500, "4970123*");
  import = box_->Run({"did", "import"}, rules);
  EXPECT_EQ(import.status, 0) << import.err;
  EXPECT_EQ(import.out, "Imported 4005 records\n");
  ::sleep(2);

  Carrier::Counts domain_calls = by_domain.Finish();
  Carrier::Counts number_calls = by_number.Finish();
  for (const auto* counts : {&domain_calls, &number_calls}) {
    EXPECT_EQ(counts->rc, "0\n") << counts->screen;
    EXPECT_GT(counts->successful, 40) << counts->screen;
    EXPECT_EQ(counts->failed, 0) << counts->screen;
  }

  // The launched tenants take calls, by domain and by number.
  const std::string numbers[] = {"4950123000", "4960123000", "4970123000"};
  for (size_t i = 0; i < launched.size(); ++i) {
    SCOPED_TRACE(launched[i]);
    ASSERT_TRUE(WaitForSipPort(launched[i]));
    EXPECT_EQ(SipToKamailio("INVITE", "sip:" + launched[i] + "." + kFqdn, "live-d" + launched[i]),
              "SIP/2.0 200 OK\n");
    EXPECT_EQ(SipToKamailio("INVITE", "sip:" + numbers[i] + "@" + kFqdn, "live-n" + launched[i]),
              "SIP/2.0 200 OK\n");
  }
  for (const auto& name : launched) {
    Lxc({"delete", "--force", name});
  }
  for (const auto& name : steady) {
    Lxc({"delete", "--force", name});
  }
}

}  // namespace
}  // namespace zarn::testing
