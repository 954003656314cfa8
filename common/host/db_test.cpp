#include "common/host/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/file.h"
#include "common/util/mysql.h"
#include "tests/support/scripted_system.h"

namespace zarn {
namespace {

using ::testing::MatchesRegex;
using ::zarn::testing::ScriptedSystem;

const Error kConflict{
    "Error 1213 (40001): Deadlock found when trying to get lock; try restarting "
    "transaction"};

TEST(RetryConflicts, RunsTheWholeTransactionAgainOnlyAfterAConflict) {
  struct Case {
    std::vector<Error> failures;  // the attempts' failures before one succeeds
    int attempts;                 // how many attempts run in all
    bool succeeds;
  };
  const Error duplicate{"Error 1062 (23000): Duplicate entry 'web01' for key 'domain_idx'"};
  const Error lost{"Error 2013 (HY000): Lost connection to server during query"};
  const Case cases[] = {
      {{}, 1, true},
      {{kConflict, kConflict}, 3, true},
      // Any other failure is the run's: nothing is tried again.
      {{duplicate}, 1, false},
      {{kConflict, lost}, 2, false},
      // Ten attempts in all, then the conflict is the answer.
      {std::vector<Error>(12, kConflict), 10, false},
  };
  for (const Case& c : cases) {
    ScriptedSystem sys;
    int attempts = 0;
    std::vector<int> numbers;
    Status outcome = RetryConflicts([&](int number) -> Status {
      numbers.push_back(number);
      if (attempts < static_cast<int>(c.failures.size())) {
        return std::unexpected(c.failures[attempts++]);
      }
      ++attempts;
      return {};
    });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(static_cast<bool>(outcome), c.succeeds);
    EXPECT_EQ(numbers.back(), c.attempts);
    // Each retry is one progress line and a short pause.
    EXPECT_EQ(sys.sleeps(), c.attempts - 1);
    if (c.attempts > 1) {
      EXPECT_THAT(sys.transcript()[0],
                  MatchesRegex("print I: a concurrent change of the database refused this one; "
                               "trying again \\(2 of 10\\)"));
    }
  }
}

// Several fronts need the nodes listed when their database replicates:
// named locks through each front's own socket would not exclude each other.
TEST(JudgeLocalDatabase, FrontsOnAReplicatedLocalDatabaseAreRefused) {
  Settings fronts;
  fronts.fronts = {"f1", "f2"};
  Settings listed = fronts;
  listed.database_nodes = {{"100.64.90.11", 3306}};
  const struct {
    const Settings* settings;
    bool replicated;
    bool refused;
  } cases[] = {
      {&fronts, true, true},
      {&fronts, false, false},  // one server, no Galera: its locks are the only ones
      {&listed, true, false},
      {nullptr, true, false},  // one host
  };
  const Settings single;
  for (const auto& c : cases) {
    auto judged = JudgeLocalDatabase(c.settings ? *c.settings : single, c.replicated);
    EXPECT_EQ(!judged, c.refused);
    if (!judged) {
      EXPECT_EQ(judged.error().message, kFrontsNeedNodes);
    }
  }
}

// The password file is the tool's alone: owned by the user the tool runs
// as, and readable by no one else.
TEST(DatabasePassword, OnlyFromAFileThatIsTheToolsAlone) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("zarn-password-" + RandomDigits())).string();
  std::ofstream(path) << "secret\nignored\n";
  Settings settings;
  settings.database_password_file = path;
  const struct {
    mode_t mode;
    uid_t owner;
    std::string error;  // empty: the password is read
  } cases[] = {
      {0600, ::geteuid(), ""},
      {0640, ::geteuid(),
       "the database password file " + path +
           " may be read by others than its owner: chmod 600 it"},
      {0600, ::geteuid() + 1,
       "the database password file " + path +
           " is not owned by the user the tool runs as: chown it"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (::chown(path.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      GTEST_SKIP() << "cannot give the file away: not root";
    }
    auto password = DatabasePassword(settings);
    if (c.error.empty()) {
      EXPECT_EQ(password.value_or(""), "secret");
    } else {
      ASSERT_FALSE(password);
      EXPECT_EQ(password.error().message, c.error);
    }
  }
  std::filesystem::remove(path);
}

// A round reloads Kamailio only once every node that answers has the
// change: Kamailio may read any of them first. A node that went away or
// out of the Primary component meanwhile serves no reads and is passed
// over; one that answers but whose causal read failed (the sync wait timed
// out) fails the round, naming it.
TEST(JudgeCausalReads, ARoundFailsNamingEachNodeThatAnswersButHasNotCaughtUp) {
  const DatabaseNode n1{"100.64.90.51", 3306};
  const DatabaseNode n2{"100.64.90.52", 3306};
  const DatabaseNode n3{"100.64.90.53", 3307};
  const Error timed_out{
      "Error 1205 (HY000): Lock wait timeout exceeded; try restarting transaction"};
  const Error lost{"Error 2013 (HY000): Lost connection to server during query"};
  const Error gone{"Error 2006 (HY000): Server has gone away"};
  const Error cut_off{"Error 1047 (08S01): WSREP has not yet prepared node for application use"};
  const Error read_timeout{
      "Error 2013 (HY000): Lost connection to server at 'handshake: reading initial communication "
      "packet', system error: 110"};
  const Error denied{
      "Error 1142 (42000): SELECT command denied to user 'zarn'@'100.64.90.21' for table "
      "`kamailio`.`version`"};
  const auto failed = [](const Error& error) -> Status { return std::unexpected(error); };
  const struct {
    std::vector<CausalRead> reads;
    std::string error;  // empty: the round goes on
  } cases[] = {
      {{}, ""},
      {{{n1, {}}, {n2, {}}, {n3, {}}}, ""},
      {{{n1, {}}, {n2, failed(lost)}, {n3, failed(gone)}}, ""},
      {{{n1, failed(cut_off)}, {n2, {}}}, ""},
      {{{n1, failed(read_timeout)}, {n2, {}}}, ""},
      {{{n1, {}}, {n2, failed(timed_out)}, {n3, {}}},
       "database nodes that answer have not caught up with the change: 100.64.90.52: " +
           timed_out.message},
      {{{n1, failed(timed_out)}, {n2, failed(lost)}, {n3, failed(denied)}},
       "database nodes that answer have not caught up with the change: 100.64.90.51: " +
           timed_out.message + "; 100.64.90.53:3307: " + denied.message},
  };
  for (const auto& c : cases) {
    Status judged = JudgeCausalReads(c.reads);
    if (c.error.empty()) {
      EXPECT_TRUE(judged) << judged.error().message;
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().message, c.error);
    }
  }
}

TEST(ErrorNumber, ReadsTheClientsAndTheServersNumbers) {
  EXPECT_EQ(mysql::ErrorNumber(kConflict), mysql::kDeadlock);
  EXPECT_EQ(mysql::ErrorNumber(Error{"Error 1047 (08S01): WSREP has not yet prepared node for "
                                     "application use"}),
            mysql::kNodeNotReady);
  EXPECT_TRUE(mysql::IsConnectionError(
      Error{"Error 2002 (HY000): Can't connect to server on '100.64.90.11' (115)"}));
  EXPECT_FALSE(mysql::IsConnectionError(kConflict));
  for (const char* other : {"", "exit status 1", "Error 12", "Error x (1)", "Error 1213"}) {
    EXPECT_EQ(mysql::ErrorNumber(Error{other}), 0u) << other;
  }
}

}  // namespace
}  // namespace zarn
