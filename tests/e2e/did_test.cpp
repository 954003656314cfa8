// did import --dry-run of the real binary against the private MariaDB and
// Kamailio: what it reports per tenant, that it refuses a file exactly as
// the import does, and that it changes nothing (rules, the table's next id,
// the structures, Kamailio's loaded rules, the calls of outside programs).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/fd.h"
#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class DidImportE2E : public WithKamailio {};

// web01 and web03 running with records, new01 a container without any,
// gone records without a container.
const std::string kHost = R"({"containers": {
  "web01": )" + TenantContainer("RUNNING", "10.0.3.15", "web01", Settings("web01")) +
                          R"(,
  "web03": )" + TenantContainer("RUNNING", "10.0.3.18", "web03", Settings("web03")) +
                          R"(,
  "new01": )" + TenantContainer("STOPPED", "10.0.3.30", "new01", "") +
                          "}}";

void SeedHost(Host& host) {
  host.Seed("web01", "10.0.3.15", 1);
  host.Seed("web03", "10.0.3.18", 4);
  host.Seed("gone", "10.0.3.17", 3);
  AddRule("4930123*", 1);
  AddRule("4940555[0-9]", 1);
  AddRule("4950*", 3);
  AddRule("4960*", 4);
  ReloadKamailio();
}

// Every rule with its id.
std::string Rules() {
  std::string rules;
  for (const Row& row :
       Services().Query("SELECT id, dpid, pr, match_op, match_exp, match_len, subst_exp, "
                        "repl_exp, attrs FROM dialplan ORDER BY id")) {
    for (const auto& value : row) {
      rules += value + "|";
    }
    rules += "\n";
  }
  return rules;
}

// What a dry run must leave as it is: the rules, the id the next rule gets
// (an insert rolled back would use ids up), the tables and views beside
// dialplan and their versions, and what Kamailio has loaded.
std::string State() {
  std::string state = Rules();
  for (const auto& query :
       {"SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        "DATABASE() AND TABLE_NAME = 'dialplan'",
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
        "ORDER BY TABLE_NAME",
        "SELECT table_name, table_version FROM version ORDER BY table_name"}) {
    for (const Row& row : Services().Query(query)) {
      for (const auto& value : row) {
        state += value + "|";
      }
      state += "\n";
    }
  }
  return state + Services().Kamcmd({"dialplan.dump", "1"});
}

// The tool's run directory on the host, every name under it: the tenants'
// lock files and the markers of runs at work.
std::string RunState(Host& host) {
  std::string names;
  std::error_code error;
  const std::string run = host.box().dir() + "/overlay/run/zarn-lxc";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run, error)) {
    names += entry.path().string().substr(run.size()) + "\n";
  }
  return names;
}

// A run's transcript with the file shown by its own name.
std::string Shown(std::vector<std::string> args, const RunOutput& run) {
  args.back() = "rules.csv";
  return Transcript(args, run);
}

TEST_F(DidImportE2E, ADryRunReportsEachTenantsRulesAndChangesNothing) {
  Host host(kHost);
  host.RealKamcmd();
  SeedHost(host);
  const std::string rules = host.box().dir() + "/rules.csv";
  // web01 keeps one rule, loses one and gains one; web03 loses its only
  // rule and gains two; gone's rule (no container) goes.
  Spit(rules,
       "\"Tenant name\",\"Pattern\"\nweb01,4930123*\nweb01,4931*\nweb03,4970\nweb03,4971*\n");

  std::string transcripts;
  const std::string before = State();
  const std::string run_state = RunState(host);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"did", "import", "--dry-run", rules}, {"did", "import", rules}}) {
    host.ClearEvents();
    RunOutput run = host.Run(args);
    transcripts += Shown(args, run);
    if (args[2] == "--dry-run") {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(State(), before);
      EXPECT_EQ(RunState(host), run_state);
      EXPECT_THAT(host.Events(), Not(HasSubstr("kamcmd")));
      EXPECT_THAT(host.Events(), Not(HasSubstr("ssh")));
    }
  }
  // After the import, the same file again: everything kept.
  std::vector<std::string> again = {"did", "import", "--dry-run", rules};
  transcripts += Shown(again, host.Run(again));
  // A header alone: every rule goes.
  Spit(rules, "\"Tenant name\",\"Pattern\"\n");
  transcripts += Shown(again, host.Run(again));
  ExpectGolden("did/import-dry-run.txt", transcripts);
  EXPECT_NE(RunState(host), run_state);  // the import's own locks
  EXPECT_EQ(Services().Query("SELECT match_exp, attrs FROM dialplan ORDER BY id"),
            (Rows{{"4930123*", "1"}, {"4931*", "1"}, {"4970", "4"}, {"4971*", "4"}}));
}

// Whether another process waits in read(2) (x86-64's call 0) on the
// descriptor it has `path` open at.
bool ReadingFrom(const std::string& path) {
  std::error_code error;
  for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos ||
        pid == std::to_string(::getpid())) {
      continue;
    }
    std::error_code unreadable;
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
      std::error_code gone;
      if (std::filesystem::read_symlink(fd.path(), gone).string() != path) {
        continue;
      }
      const std::string call = Slurp(process.path().string() + "/syscall");
      // "0 0xFD ..." with FD in hexadecimal.
      char expected[32];
      (void)std::snprintf(expected, sizeof expected, "0 0x%lx ",
                          std::stoul(fd.path().filename().string()));
      if (call.starts_with(expected)) {
        return true;
      }
    }
  }
  return false;
}

// The tenants and their rules are read as they were when the dry run
// began, whatever is committed while it reads its file: a rule added
// meanwhile is not in its counts (a read at its end would count it).
TEST_F(DidImportE2E, ADryRunCountsTheRulesAsTheyWereWhenItBegan) {
  Host host(kHost);
  host.RealKamcmd();
  SeedHost(host);
  const std::string fifo = host.box().dir() + "/rules.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    UniqueFd out(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    // The dry run reads its file only once its snapshot has begun: until
    // it waits in read(2) on the pipe.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ReadingFrom(fifo) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ReadingFrom(fifo));
    AddRule("4980*", 4);
    const std::string rules = "h,p\nweb01,4930123*\n";
    EXPECT_EQ(::write(out.get(), rules.data(), rules.size()), static_cast<ssize_t>(rules.size()));
  });
  RunOutput dry = host.Run({"did", "import", "--dry-run", fifo});
  writer.join();
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "tenant web01: 0 to add, 1 to keep, 1 to remove\n"
            "tenant web03: 0 to add, 0 to keep, 1 to remove\n"
            "did 3 (no tenant): 0 to add, 0 to keep, 1 to remove\n"
            "total: 0 to add, 1 to keep, 3 to remove\n");
}

// Whatever the import refuses, a dry run refuses with the same words and
// the same exit status, and neither changes anything.
TEST_F(DidImportE2E, ADryRunRefusesWhatTheImportRefuses) {
  Host host(kHost);
  host.RealKamcmd();
  SeedHost(host);
  struct Case {
    const char* what;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"a tenant without a container", "h,p\nweb01,4931*\nnobody,4932*\n"},
      {"a container without records", "h,p\nnew01,4932*\n"},
      {"records without a container", "h,p\ngone,4932*\n"},
      {"a pattern that is none", "h,p\nweb01,49a1*\nweb03,4933\n"},
      {"a record of one field", "h,p\nweb01\n"},
      {"a name that is none", "h,p\n\"web 01\",4931*\n"},
      {"several bad rows", "h,p\nnobody,1\nweb01,2\nweb01,x\nnew01,3\n"},
      {"a broken record", "h,p\nweb01,4931*\n\"web03,4933\n"},
      {"no bytes at all", ""},
      {"no header", "web01,4931*\nweb03,4933\n"},
      {"a pattern too long for the table",
       "h,p\nweb01,4931*\nweb03," + std::string(65, '9') + "\n"},
  };
  const std::string file = host.box().dir() + "/rules.csv";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spit(file, c.input);
    const std::string before = State();
    const std::string rules = Rules();
    RunOutput dry = host.Run({"did", "import", "--dry-run", file});
    EXPECT_EQ(State(), before);
    RunOutput real = host.Run({"did", "import", file});
    // A refused import uses ids up and may make its structures, but
    // leaves the rules.
    EXPECT_EQ(Rules(), rules);
    EXPECT_NE(real.status, 0);
    EXPECT_EQ(dry.err, real.err);
    EXPECT_EQ(dry.status, real.status);
    EXPECT_EQ(dry.out, real.out);
  }
}

}  // namespace
}  // namespace zarn::testing
