// kamcfg gen and kamcfg del against the private MariaDB, with the real
// Kamailio or a stand-in kamcmd.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/host/host_paths.h"
#include "common/kamalioFunc.h"
#include "tests/db/tool.h"
#include "tests/support/scripted_system.h"

namespace zarn::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Rows = std::vector<Row>;

TEST_F(KamailioTest, GenRegistersTheTenantAndKamailioRoutesItsDomainToIt) {
  Tool tool(Tool::Kamcmd::kReal);
  const std::string pbx = RandomLoopbackAddress();
  SipListener listener(pbx, 5060);
  ASSERT_TRUE(listener.ok()) << "cannot listen on " << pbx << ":5060";

  // The second run meets a registered tenant: it removes and registers again
  // in one transaction and reloads once, after Kamailio's reload interval
  // since the first run's reload has passed.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto result = tool.Run({"kamcfg", "gen", "web1", pbx});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    EXPECT_EQ(Query("SELECT domain, did FROM domain ORDER BY id"),
              (Rows{{"web1", "1"}, {"web1.pbx.example.net", "1"}, {pbx, "1"}}));
    EXPECT_EQ(Query("SELECT did, name, type, value FROM domain_attrs"),
              (Rows{{"1", "setid", "0", "1"}}));
    EXPECT_EQ(
        Query("SELECT setid, destination, priority, description, flags, attrs FROM dispatcher"),
        (Rows{{"1", "sip:" + pbx + ":5060", "1", "web1 default", "0", ""}}));
    // One registration time on every row, local time to the second.
    auto times = Query(
        "SELECT DISTINCT last_modified FROM domain UNION SELECT last_modified FROM domain_attrs");
    ASSERT_EQ(times.size(), 1u);
    EXPECT_THAT(
        times[0][0],
        ContainsRegex("^20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]$"));

    EXPECT_THAT(services().Kamcmd({"domain.dump"}), HasSubstr("web1.pbx.example.net"));
    EXPECT_THAT(services().Kamcmd({"dispatcher.list"}), HasSubstr("sip:" + pbx + ":5060"));
    SendSipRequest(services().sip_host(), services().sip_port(), "OPTIONS",
                   "sip:web1.pbx.example.net");
    EXPECT_THAT(listener.Receive(5), StartsWith("OPTIONS sip:web1.pbx.example.net SIP/2.0\r\n"));
  }
}

TEST_F(KamailioTest, NextDidFollowsTheLargestAttributeIdAndAnEmptyFqdnWritesNoTenantDomain) {
  services().Exec(
      "INSERT INTO domain_attrs(id, did, name, type, value) VALUES (41, '3', 'x', 0, '')");
  Tool tool(Tool::Kamcmd::kStandIn, "");
  auto result = tool.Run({"kamcfg", "gen", "web1", "10.0.3.15"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Query("SELECT domain, did FROM domain ORDER BY id"),
            (Rows{{"web1", "42"}, {"10.0.3.15", "42"}}));
  EXPECT_EQ(Query("SELECT setid FROM dispatcher"), (Rows{{"42"}}));
  // A registration changes no DID rules: the DID structures are not reloaded.
  EXPECT_EQ(tool.KamcmdCalls(), "dispatcher.reload\ndomain.reload\n");
}

TEST_F(KamailioTest, FailingInsertStoresNothingOfTheTenant) {
  // "NAME default" no longer fits dispatcher.description (64 characters).
  const std::string name = "w" + std::string(63, '1');
  Tool tool(Tool::Kamcmd::kStandIn, "");
  auto result = tool.Run({"kamcfg", "gen", name, "10.0.3.15"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err,
              EndsWith("\nError 1406 (22001): Data too long for column 'description' at row 1\n"));
  for (const char* table : {"domain", "domain_attrs", "dispatcher"}) {
    EXPECT_EQ(Query(std::string("SELECT COUNT(*) FROM ") + table), (Rows{{"0"}})) << table;
  }
  EXPECT_EQ(tool.KamcmdCalls(), "");
}

struct ReloadFailure {
  const char* name;
  std::string kamcmd;  // body of the stand-in; "" for one that cannot be started
  std::string message;
  std::string calls;
};

void PrintTo(const ReloadFailure& c, std::ostream* os) {
  *os << c.name;
}

const std::string kD = "dispatcher.reload\n";
const std::string kDo = "domain.reload\n";
// The DID structures, reloaded by a run that changed DID rules.
const std::string kDid = "dialplan.reload\nhtable.reload did\nmtree.reload did_prefix\n";

// The registration's reload fails at each of its two steps; the tenant is
// removed again (with a reload of its own, of the DID structures too, that
// may fail as well).
const ReloadFailure kReloadFailures[] = {
    {"DispatcherExitsNonZero", "[ \"$1\" = dispatcher.reload ] && exit 1\n",
     "\nkamailio reload failed: exit status 1\nkamailio-remove failed: exit status 1", kD + kD},
    {"DomainFailsOnce",
     "[ \"$1\" = domain.reload ] && [ \"$(grep -c '^domain.reload$' \"$LOG\")\" = 1 ] && "
     "{ echo 'error: 400 - Reload of domain tables failed'; exit 0; }\n",
     "kamailio reload failed: error: 400 - Reload of domain tables failed",
     kD + kDo + kD + kDo + kDid},
    {"RemovalsHashReloadFails",
     "[ \"$(grep -c '^domain.reload$' \"$LOG\")\" = 1 ] && [ \"$1\" = domain.reload ] && "
     "{ echo 'error: 400 - Reload of domain tables failed'; exit 0; }\n"
     "[ \"$1\" = htable.reload ] && { echo 'error: 500 - Htable reload failed'; exit 0; }\n",
     "\nkamailio reload failed: error: 400 - Reload of domain tables failed\nkamailio-remove "
     "failed: error: 500 - Htable reload failed",
     kD + kDo + kD + kDo + "dialplan.reload\nhtable.reload did\n"},
    {"CannotBeStarted", "",
     "\nkamailio reload failed: fork/exec /usr/sbin/kamcmd: permission denied\nkamailio-remove "
     "failed: fork/exec /usr/sbin/kamcmd: permission denied",
     ""},
};

class ReloadFailureTest : public KamailioTest,
                          public ::testing::WithParamInterface<ReloadFailure> {};

TEST_P(ReloadFailureTest, RegistrationIsUndone) {
  const ReloadFailure& c = GetParam();
  Tool tool;
  if (c.kamcmd.empty()) {
    std::string file = tool.sandbox().dir() + "/kamcmd-not-executable";
    Spit(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0644);
    tool.sandbox().Bind(file, "/usr/sbin/kamcmd");
  } else {
    tool.KamcmdStandIn(c.kamcmd);
  }
  auto result = tool.Run({"kamcfg", "gen", "web1", "10.0.3.15"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, EndsWith("\n" + c.message + "\n"));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(tool.KamcmdCalls(), c.calls);
  for (const char* table : {"domain", "domain_attrs", "dispatcher"}) {
    EXPECT_EQ(Query(std::string("SELECT COUNT(*) FROM ") + table), (Rows{{"0"}})) << table;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, ReloadFailureTest, ::testing::ValuesIn(kReloadFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// gen is the way to point a tenant at a new address: its DID routing rules
// go with it.
TEST_F(KamailioTest, GenOfARegisteredTenantKeepsItsRulesAndKamailioRoutesThemToTheNewAddress) {
  const std::string pbx = RandomLoopbackAddress();
  SipListener listener(pbx, 5060);
  ASSERT_TRUE(listener.ok()) << "cannot listen on " << pbx << ":5060";
  Tool setup;
  setup.Containers({"web1", "web2"});
  ASSERT_EQ(setup.Run({"kamcfg", "gen", "web1", "10.0.3.15"}).status, 0);
  ASSERT_EQ(setup.Run({"kamcfg", "gen", "web2", "10.0.3.16"}).status, 0);
  ASSERT_EQ(setup.Run({"did", "import"}, "h,p\nweb1,5551*\nweb2,4444*\nweb1,5552*\n").status, 0);
  const std::string exported = setup.Run({"did", "export"}).out;
  ASSERT_EQ(exported,
            "\"Tenant name\",\"Pattern\"\n\"web1\",\"5551*\"\n\"web1\",\"5552*\"\n"
            "\"web2\",\"4444*\"\n");

  Tool tool(Tool::Kamcmd::kReal);
  tool.Containers({"web1", "web2"});
  auto gen = tool.Run({"kamcfg", "gen", "web1", pbx});
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(gen.out + gen.err, "");
  EXPECT_EQ(tool.Run({"did", "export"}).out, exported);
  // web1 is registered anew under the did that is its own, and its rules
  // stay with it.
  EXPECT_EQ(Query("SELECT domain, did FROM domain WHERE did = '1' ORDER BY id"),
            (Rows{{"web1", "1"}, {"web1.pbx.example.net", "1"}, {pbx, "1"}}));
  EXPECT_EQ(Query("SELECT match_exp, attrs FROM dialplan ORDER BY id"),
            (Rows{{"5551*", "1"}, {"4444*", "2"}, {"5552*", "1"}}));
  EXPECT_EQ(Query("SELECT did, name, address FROM zarn_tenant ORDER BY did"),
            (Rows{{"1", "web1", pbx}, {"2", "web2", "10.0.3.16"}}));

  std::string uri =
      "sip:5551234@" + services().sip_host() + ":" + std::to_string(services().sip_port());
  SendSipRequest(services().sip_host(), services().sip_port(), "INVITE", uri);
  EXPECT_THAT(listener.Receive(5), StartsWith("INVITE " + uri + " SIP/2.0\r\n"));
}

struct GenUndo {
  const char* name;
  std::string kamcmd;  // body of the stand-in
  std::string message;
  std::string calls;
};

void PrintTo(const GenUndo& c, std::ostream* os) {
  *os << c.name;
}

// gen of a registered tenant reloads once, for the old registration's
// removal and the new one together; when that fails the old one is put back
// and reloaded.
const GenUndo kGenUndos[] = {
    {"NewRegistrationFailsToLoad",
     "[ \"$1\" = dispatcher.reload ] && [ \"$(grep -c '^dispatcher.reload$' \"$LOG\")\" = 1 ] && "
     "{ echo 'error: 500 - Reload Failed'; exit 0; }\n",
     "kamailio reload failed: error: 500 - Reload Failed", kD + kD + kDo + kDid},
    {"KamcmdBroken", "exit 1\n",
     "\nkamailio reload failed: exit status 1\nkamailio-remove failed: exit status 1", kD + kD},
};

class GenUndoTest : public KamailioTest, public ::testing::WithParamInterface<GenUndo> {
 protected:
  // Every row of the four tables but their ids.
  Rows Everything() {
    Rows rows;
    for (const char* sql : {
             "SELECT 'domain' AS t, domain, did, last_modified FROM domain ORDER BY 2",
             "SELECT 'attrs' AS t, did, name, type, value, last_modified FROM domain_attrs "
             "ORDER BY 2",
             "SELECT 'dispatcher' AS t, setid, destination, flags, priority, attrs, description "
             "FROM dispatcher ORDER BY 2",
             "SELECT 'dialplan' AS t, dpid, pr, match_op, match_exp, match_len, subst_exp, "
             "repl_exp, attrs FROM dialplan ORDER BY 5",
         }) {
      for (auto& row : Query(sql)) {
        rows.push_back(std::move(row));
      }
    }
    return rows;
  }
};

TEST_P(GenUndoTest, PutsTheOldRegistrationBackWithItsRules) {
  const GenUndo& c = GetParam();
  Tool tool;
  tool.Containers({"web1", "web2"});
  ASSERT_EQ(tool.Run({"kamcfg", "gen", "web1", "10.0.3.15"}).status, 0);
  ASSERT_EQ(tool.Run({"kamcfg", "gen", "web2", "10.0.3.16"}).status, 0);
  ASSERT_EQ(tool.Run({"did", "import"}, "h,p\nweb1,100\nweb2,200\nweb1,300\n").status, 0);
  // A rule of no tenant, as imports once left for containers that were not
  // registered: its attrs is no number.
  services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (1, 1, 2, '400', 0, '', '', '')");
  const Rows before = Everything();
  ASSERT_EQ(before.size(), 14u);
  Spit(tool.sandbox().dir() + "/kamcmd.log", "");
  tool.KamcmdStandIn(c.kamcmd);

  auto result = tool.Run({"kamcfg", "gen", "web1", "10.0.3.99"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, EndsWith("\n" + c.message + "\n"));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(tool.KamcmdCalls(), c.calls);
  EXPECT_EQ(Everything(), before);
}

INSTANTIATE_TEST_SUITE_P(Reloads, GenUndoTest, ::testing::ValuesIn(kGenUndos),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KamailioTest, DelRemovesTheTenantWithItsRoutingRulesAndNothingElse) {
  Tool tool;
  ASSERT_EQ(tool.Run({"kamcfg", "gen", "web1", "10.0.3.15"}).status, 0);
  ASSERT_EQ(tool.Run({"kamcfg", "gen", "web2", "10.0.3.16"}).status, 0);
  services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (1, 1, 2, '100', 0, '', '', '1'), (1, 1, 2, '200', 0, '', '', '2')");
  Spit(tool.sandbox().dir() + "/kamcmd.log", "");

  auto result = tool.Run({"kamcfg", "del", "web1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_EQ(Query("SELECT domain FROM domain ORDER BY id"),
            (Rows{{"web2"}, {"web2.pbx.example.net"}, {"10.0.3.16"}}));
  EXPECT_EQ(Query("SELECT did FROM domain_attrs"), (Rows{{"2"}}));
  EXPECT_EQ(Query("SELECT setid FROM dispatcher"), (Rows{{"2"}}));
  EXPECT_EQ(Query("SELECT match_exp FROM dialplan"), (Rows{{"200"}}));
  EXPECT_EQ(tool.KamcmdCalls(), kD + kDo + kDid);

  Spit(tool.sandbox().dir() + "/kamcmd.log", "");
  result = tool.Run({"kamcfg", "del", "web9"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, EndsWith("\n'web9' is not configured in Kamailio database\n"));
  EXPECT_EQ(tool.KamcmdCalls(), "") << "nothing changed, so no reload";
}

// Runs `kamcfg gen PREFIXi SUBNET.i` for i = 1..runs, all at once; each
// run's output (standard output and error) and exit status.
std::vector<std::pair<std::string, std::string>> GenAtOnce(Tool& tool, int runs,
                                                           const std::string& prefix,
                                                           const std::string& subnet) {
  std::string out = tool.sandbox().dir() + "/runs-" + prefix;
  std::string script = "mkdir -p '" + out + "'\nfor i in $(seq 1 " + std::to_string(runs) +
                       "); do\n  ( '" ZARN_BINARY "' kamcfg gen " + prefix + "$i " + subnet +
                       ".$i > '" + out + "/out'$i 2>&1; echo $? > '" + out +
                       "/rc'$i ) &\ndone\nwait\n";
  auto ran = tool.sandbox().Exec({"/bin/sh", "-c", script});
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<std::pair<std::string, std::string>> results;
  for (int i = 1; i <= runs; ++i) {
    results.emplace_back(Slurp(out + "/out" + std::to_string(i)),
                         Slurp(out + "/rc" + std::to_string(i)));
  }
  return results;
}

TEST_F(KamailioTest, SixteenSimultaneousRegistrationsGetDistinctDidsAndCompleteRows) {
  constexpr int kRuns = 16;
  Tool tool;
  auto results = GenAtOnce(tool, kRuns, "t", "10.0.3");

  std::set<std::string> dids;
  for (int i = 1; i <= kRuns; ++i) {
    std::string name = "t" + std::to_string(i);
    SCOPED_TRACE(name);
    EXPECT_EQ(results[i - 1].second, "0\n") << results[i - 1].first;
    auto rows = services().Query(
        "SELECT d.did, COUNT(*) FROM domain d WHERE d.did = (SELECT did FROM domain WHERE domain = "
        "?) "
        "GROUP BY d.did",
        {mysql::Param::Text(name)});
    ASSERT_EQ(rows.size(), 1u);
    const std::string did = rows[0][0];
    EXPECT_EQ(rows[0][1], "3");
    dids.insert(did);
    EXPECT_EQ(services().Query("SELECT domain FROM domain WHERE did = ? ORDER BY id",
                               {mysql::Param::Text(did)}),
              (Rows{{name}, {name + ".pbx.example.net"}, {"10.0.3." + std::to_string(i)}}));
    EXPECT_EQ(services().Query("SELECT name, value FROM domain_attrs WHERE did = ?",
                               {mysql::Param::Text(did)}),
              (Rows{{"setid", did}}));
    EXPECT_EQ(services().Query("SELECT destination, description FROM dispatcher WHERE setid = ?",
                               {mysql::Param::Text(did)}),
              (Rows{{"sip:10.0.3." + std::to_string(i) + ":5060", name + " default"}}));
    EXPECT_EQ(services().Query("SELECT name, address FROM zarn_tenant WHERE did = ?",
                               {mysql::Param::Text(did)}),
              (Rows{{name, "10.0.3." + std::to_string(i)}}));
  }
  EXPECT_EQ(dids.size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(services().Query("SELECT COUNT(*) FROM zarn_tenant"), (Rows{{std::to_string(kRuns)}}));
}

// The first registrations on a new database (no did turn made yet) come
// at once: each makes the turn's row or takes it, and none fails with the
// other's row in its way (error 1062). Several rounds, each on a database
// without the turn's table, as the race is not won every time; under
// REPEATABLE READ (MariaDB's default) the server's gap locks make two
// first inserts a deadlock, which is run again, and under READ COMMITTED
// (a common setting) there are no gap locks and nothing stops them.
TEST_F(KamailioTest, TheFirstRegistrationsOnANewDatabaseAtOnceMakeTheDidTurnOnce) {
  constexpr int kRounds = 4;
  constexpr int kRuns = 6;
  Tool tool;
  for (int round = 1; round <= 2 * kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    services().Exec(round <= kRounds ? "SET GLOBAL TRANSACTION ISOLATION LEVEL REPEATABLE READ"
                                     : "SET GLOBAL TRANSACTION ISOLATION LEVEL READ COMMITTED");
    services().ResetTables();
    services().Exec("DROP TABLE IF EXISTS zarn_did_turn");
    auto results = GenAtOnce(tool, kRuns, "new" + std::to_string(round) + "-",
                             "10.0." + std::to_string(10 + round));
    for (int i = 1; i <= kRuns; ++i) {
      EXPECT_EQ(results[i - 1].second, "0\n") << results[i - 1].first;
      EXPECT_THAT(results[i - 1].first, Not(HasSubstr("1062")));
    }
    EXPECT_EQ(Query("SELECT id, turns FROM zarn_did_turn"), (Rows{{"1", std::to_string(kRuns)}}));
    EXPECT_EQ(Query("SELECT COUNT(DISTINCT did), COUNT(*) FROM domain_attrs"),
              (Rows{{std::to_string(kRuns), std::to_string(kRuns)}}));
  }
  services().Exec("SET GLOBAL TRANSACTION ISOLATION LEVEL REPEATABLE READ");
}

// Kamailio refuses a dispatcher or dialplan reload within its reload
// interval (reload_delta, left at its default of 5 s here) of the one
// before: runs at once share their reloads and wait the interval out.
TEST_F(KamailioTest, SimultaneousRegistrationsAllSucceedAgainstTheRealKamailio) {
  constexpr int kRuns = 4;
  Tool tool(Tool::Kamcmd::kReal);
  auto results = GenAtOnce(tool, kRuns, "r", "10.0.4");
  std::string domains = services().Kamcmd({"domain.dump"});
  std::string destinations = services().Kamcmd({"dispatcher.list"});
  for (int i = 1; i <= kRuns; ++i) {
    SCOPED_TRACE("r" + std::to_string(i));
    EXPECT_EQ(results[i - 1], std::make_pair(std::string(), std::string("0\n")));
    EXPECT_THAT(domains, HasSubstr("r" + std::to_string(i) + ".pbx.example.net"));
    EXPECT_THAT(destinations, HasSubstr("sip:10.0.4." + std::to_string(i) + ":5060"));
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM dispatcher"), (Rows{{std::to_string(kRuns)}}));
}

// Runs that commit while a reload is under way, or while Kamailio's
// interval is waited out, share the next reload: what Kamailio was asked,
// by way of a kamcmd in front of the real one.
class SharedReloadTest : public KamailioTest {
 protected:
  // Each call is logged as "METHOD -> ANSWER" (the answer on one line).
  // With `fail_first_dispatcher`, the first dispatcher.reload is answered
  // with Kamailio's failure instead of reaching it.
  void WrapRealKamcmd(Tool& tool, bool fail_first_dispatcher) {
    const std::string dir = tool.sandbox().dir();
    const std::string real = dir + "/kamcmd.real";
    std::filesystem::copy_file("/usr/sbin/kamcmd", real);
    ::chmod(real.c_str(), 0755);
    log_ = dir + "/rounds.log";
    Spit(log_, "");
    std::string script = "#!/bin/sh\nLOG='" + log_ + "'\n";
    if (fail_first_dispatcher) {
      script += "if [ \"$1\" = dispatcher.reload ] && [ ! -e '" + dir +
                "/failed' ]; then\n  : > '" + dir +
                "/failed'\n  echo \"$1 -> error: 500 - Reload Failed\" >> \"$LOG\"\n"
                "  echo 'error: 500 - Reload Failed'\n  exit 0\nfi\n";
    }
    script += "out=$('" + real +
              "' \"$@\"); rc=$?\n"
              "echo \"$* -> $(printf '%s' \"$out\" | tr '\\n' ' ')\" >> \"$LOG\"\n"
              "printf '%s\\n' \"$out\"\nexit $rc\n";
    tool.sandbox().StandIn("/usr/sbin/kamcmd", script);
  }

  // How often Kamailio answered `line` ("dispatcher.reload -> Ok. ...").
  int Count(const std::string& line) {
    std::istringstream in(Slurp(log_));
    int count = 0;
    for (std::string got; std::getline(in, got);) {
      // An empty answer leaves "METHOD -> "; tr may leave a blank after it.
      while (!got.empty() && got.back() == ' ') {
        got.pop_back();
      }
      count += got == line ? 1 : 0;
    }
    return count;
  }
  std::string Log() { return Slurp(log_); }

  // `kamcfg gen cI ADDRESS_I` for every address at once, started while
  // another client holds the reload lock, which it lets go only once every
  // run has committed its rows and waits for its turn. Each run's output and
  // exit status.
  std::vector<std::pair<std::string, std::string>> GenWhileTheTurnIsHeld(
      Tool& tool, const std::vector<std::string>& addresses) {
    const std::string dir = tool.sandbox().dir();
    const std::string n = std::to_string(addresses.size());
    std::string script = R"sh(
cd "$1"
sql() { mariadb --no-defaults -N -e "$1"; }
await() {
  for i in $(seq 1 2400); do [ "$(sql "$1")" = "$2" ] && return 0; sleep 0.05; done
  echo "timed out: $1"; exit 1
}
sql "SELECT GET_LOCK('zarn-lxc kamailio reload', 0), SLEEP(600)" > /dev/null 2>&1 & holder=$!
await "SELECT IS_USED_LOCK('zarn-lxc kamailio reload') IS NOT NULL" 1
)sh";
    for (size_t i = 0; i < addresses.size(); ++i) {
      const std::string k = std::to_string(i + 1);
      script += "( \"$0\" kamcfg gen c" + k + " " + addresses[i] + " > out" + k +
                " 2>&1; echo $? > rc" + k + " ) &\n";
    }
    script += "await \"SELECT COUNT(*) FROM kamailio.domain\" " +
              std::to_string(3 * addresses.size()) +
              "\nawait \"SELECT COUNT(*) FROM information_schema.processlist WHERE state = 'User "
              "lock'\" " +
              n +
              "\nsql \"KILL $(sql \"SELECT IS_USED_LOCK('zarn-lxc kamailio reload')\")\"\n"
              "wait\n";
    auto ran = tool.sandbox().Exec({"/bin/sh", "-c", script, ZARN_BINARY, dir});
    EXPECT_EQ(ran.out, "") << ran.err;
    std::vector<std::pair<std::string, std::string>> results;
    for (size_t i = 1; i <= addresses.size(); ++i) {
      results.emplace_back(Slurp(dir + "/out" + std::to_string(i)),
                           Slurp(dir + "/rc" + std::to_string(i)));
    }
    return results;
  }

  std::string log_;
};

const std::string kDispatcherReloaded =
    "dispatcher.reload -> Ok. Dispatcher successfully reloaded.";

TEST_F(SharedReloadTest, RunsThatCommittedBeforeAReloadShareItOneReloadOfEachModule) {
  constexpr int kRuns = 5;
  Tool tool(Tool::Kamcmd::kReal);
  WrapRealKamcmd(tool, /*fail_first_dispatcher=*/false);
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<SipListener>> pbxs;
  for (int i = 0; i < kRuns; ++i) {
    addresses.push_back(RandomLoopbackAddress());
    pbxs.push_back(std::make_unique<SipListener>(addresses.back(), 5060));
    ASSERT_TRUE(pbxs.back()->ok()) << "cannot listen on " << addresses.back() << ":5060";
  }
  auto results = GenWhileTheTurnIsHeld(tool, addresses);

  for (int i = 1; i <= kRuns; ++i) {
    EXPECT_EQ(results[i - 1], std::make_pair(std::string(), std::string("0\n"))) << "c" << i;
  }
  // A reload refused for Kamailio's interval after the previous test's is
  // not one; anything else would be.
  EXPECT_EQ(Count(kDispatcherReloaded), 1) << Log();
  EXPECT_EQ(Count("domain.reload ->"), 1) << Log();
  EXPECT_EQ(Count("dialplan.reload ->"), 0) << "registrations change no DID rules\n" << Log();
  // The one reload carried every run's rows.
  for (int i = 1; i <= kRuns; ++i) {
    const std::string domain = "c" + std::to_string(i) + ".pbx.example.net";
    SendSipRequest(services().sip_host(), services().sip_port(), "OPTIONS", "sip:" + domain);
    EXPECT_THAT(pbxs[i - 1]->Receive(5), StartsWith("OPTIONS sip:" + domain + " SIP/2.0\r\n"));
  }
}

TEST_F(SharedReloadTest, AFailedReloadFailsEveryRunThatWaitedForItAndEachUndoesItsOwnTenant) {
  constexpr int kRuns = 4;
  Tool tool(Tool::Kamcmd::kReal);
  WrapRealKamcmd(tool, /*fail_first_dispatcher=*/true);
  std::vector<std::string> addresses;
  for (int i = 0; i < kRuns; ++i) {
    addresses.push_back(RandomLoopbackAddress());
  }
  auto results = GenWhileTheTurnIsHeld(tool, addresses);

  for (int i = 1; i <= kRuns; ++i) {
    SCOPED_TRACE("c" + std::to_string(i));
    EXPECT_EQ(results[i - 1].second, "1\n");
    EXPECT_THAT(results[i - 1].first,
                EndsWith("\nkamailio reload failed: error: 500 - Reload Failed\n"));
  }
  EXPECT_EQ(Count("dispatcher.reload -> error: 500 - Reload Failed"), 1) << Log();
  // The undos commit within Kamailio's interval after the failure and
  // share the reload that follows it; one that came later would need
  // another.
  const int undo_reloads = Count(kDispatcherReloaded);
  EXPECT_GE(undo_reloads, 1) << Log();
  EXPECT_LE(undo_reloads, 2) << Log();
  for (const char* table : {"domain", "domain_attrs", "dispatcher"}) {
    EXPECT_EQ(Query(std::string("SELECT COUNT(*) FROM ") + table), (Rows{{"0"}})) << table;
  }
  const std::string loaded = services().Kamcmd({"dispatcher.list"});
  for (const auto& address : addresses) {
    EXPECT_THAT(loaded, Not(HasSubstr(address)));
  }
}

// While another run reloads, a run's own reload waits for its turn with its
// rows committed and no other lock held (a registration elsewhere is not
// kept waiting).
TEST_F(KamailioTest, ReloadWaitsForItsTurnWithTheRowsCommitted) {
  Tool tool;
  const std::string dir = tool.sandbox().dir();
  // Another client holds the reload lock until it is killed.
  const std::string script = R"sh(
cd "$1"
sql() { mariadb --no-defaults -N -e "$1"; }
await() {
  for i in $(seq 1 600); do [ "$(sql "$1")" = "$2" ] && return 0; sleep 0.05; done
  echo "timed out: $1"; exit 1
}
sql "SELECT GET_LOCK('zarn-lxc kamailio reload', 0), SLEEP(600)" > /dev/null 2>&1 & holder=$!
await "SELECT IS_USED_LOCK('zarn-lxc kamailio reload') IS NOT NULL" 1
"$0" kamcfg gen web1 10.0.3.15 > out 2>&1 & pid=$!
await "SELECT COUNT(*) FROM information_schema.processlist WHERE state = 'User lock'" 1
echo "while waiting: $(wc -l < kamcmd.log) reloads, $(sql 'SELECT COUNT(*) FROM kamailio.domain') domain rows, did lock $(sql "SELECT IS_USED_LOCK('zarn-lxc tenant did')")"
sql "KILL $(sql "SELECT IS_USED_LOCK('zarn-lxc kamailio reload')")"
wait $pid; echo "status $?"
wait $holder
)sh";
  auto run = tool.sandbox().Exec({"/bin/sh", "-c", script, ZARN_BINARY, dir});
  EXPECT_EQ(run.out,
            "while waiting: 0 reloads, 3 domain rows, did lock NULL\n"
            "status 0\n")
      << run.err << Slurp(dir + "/out");
  EXPECT_EQ(tool.KamcmdCalls(), kD + kDo);
}

TEST_F(KamailioTest, NothingIsTouchedForABadAddressOrWithoutTheDatabase) {
  Tool tool;
  auto result = tool.Run({"kamcfg", "gen", "web1", "10.0.3"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, EndsWith("\ninvalid container IP \"10.0.3\": expected a dotted-decimal "
                                   "IPv4 address such as 10.0.3.15\n"));

  // No server behind the socket path.
  Sandbox bare;
  bare.Overlay("/var/run/mysqld");
  bare.Fqdn(kFqdn);
  std::string log = bare.dir() + "/kamcmd.log";
  bare.StandIn("/usr/sbin/kamcmd", KamcmdScript(log));
  for (const auto& args : {std::vector<std::string>{"kamcfg", "gen", "web1", "10.0.3.15"},
                           std::vector<std::string>{"kamcfg", "del", "web1"}}) {
    result = bare.Run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err,
                EndsWith("\nError 2002 (HY000): Can't connect to local server through socket "
                         "'/var/run/mysqld/mysqld.sock' (2)\n"));
  }
  EXPECT_EQ(Slurp(log), "");
  EXPECT_EQ(tool.KamcmdCalls(), "");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM domain"), (Rows{{"0"}}));
}

// A registration pointed at a new address keeps what the operator added to
// it (a SIP domain of the tenant's own, another attribute, the dispatcher
// row's priority, flags and attributes), its did and its DID rules; the
// address row of another did is never taken.
TEST_F(KamailioTest, ReaddressKeepsTheOperatorsRowsAndTakesNoOtherDidsAddress) {
  services().Exec(
      "INSERT INTO domain(domain, did) VALUES ('web1', '5'), ('web1.pbx.example.net', '5'), "
      "('10.0.3.15', '5'), ('sip.customer.example', '5'), ('web2', '6'), ('10.0.3.99', '6')");
  services().Exec(
      "INSERT INTO domain_attrs(did, name, type, value) VALUES ('5', 'setid', 0, '5'), "
      "('5', 'lang', 2, 'de'), ('6', 'setid', 0, '6')");
  services().Exec(
      "INSERT INTO dispatcher(setid, destination, flags, priority, attrs, description) VALUES "
      "(5, 'sip:10.0.3.15:5060', 2, 7, 'weight=50', 'web1 default'), "
      "(6, 'sip:10.0.3.99:5060', 0, 1, '', 'web2 default')");
  services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (1, 1, 2, '4930*', 0, '', '', '5'), (1, 1, 2, '4940*', 0, '', '', '5')");
  ScriptedSystem sys;
  sys.OnRun(kKamcmdPath, [](const std::vector<std::string>&) { return Ok(); });

  auto moved = KamailioReaddress("web1", "10.0.3.16", "pbx.example.net", services().Db());
  ASSERT_TRUE(moved) << moved.error().message;
  const Rows web1_domains = {
      {"web1"}, {"web1.pbx.example.net"}, {"sip.customer.example"}, {"10.0.3.16"}};
  const Rows web1_attrs = {{"setid", "5"}, {"lang", "de"}};
  const Rows web1_dispatcher = {{"sip:10.0.3.16:5060", "2", "7", "weight=50", "web1 default"}};
  auto expect_web1 = [&] {
    EXPECT_EQ(Query("SELECT domain FROM domain WHERE did = '5' ORDER BY id"), web1_domains);
    EXPECT_EQ(Query("SELECT name, value FROM domain_attrs WHERE did = '5' ORDER BY id"),
              web1_attrs);
    EXPECT_EQ(Query("SELECT destination, flags, priority, attrs, description FROM dispatcher "
                    "WHERE setid = 5"),
              web1_dispatcher);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM dialplan WHERE attrs = '5'"), (Rows{{"2"}}));
  };
  expect_web1();
  EXPECT_EQ(sys.runs(), (Lines{"run(out) /usr/sbin/kamcmd dispatcher.reload",
                               "run(out) /usr/sbin/kamcmd domain.reload"}))
      << "a new address changes no DID rules";

  auto taken = KamailioReaddress("web1", "10.0.3.99", "pbx.example.net", services().Db());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "address 10.0.3.99 is in the records of did 6 (web2); they are not changed");
  expect_web1();
  EXPECT_EQ(Query("SELECT domain FROM domain WHERE did = '6' ORDER BY id"),
            (Rows{{"web2"}, {"10.0.3.99"}}));
}

}  // namespace
}  // namespace zarn::testing
