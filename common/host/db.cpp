#include "common/host/db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/ranges.h>

#include "common/host/host_paths.h"
#include "common/host/system.h"
#include "common/util/file.h"
#include "common/util/mysql.h"

namespace zarn {
namespace {

// A node that does not answer within this is passed over.
constexpr unsigned kConnectSeconds = 3;
// A node that went silent after the connect: no answer to a statement
// within this fails the statement and the connection. Above the longest
// any statement of the tool waits on the server: a step of a named lock's
// wait (mysql::kLockWaitStepSeconds) and a causal read (Galera's
// wsrep_causal_reads_timeout, 30 s by default).
constexpr unsigned kAnswerSeconds = 45;
constexpr unsigned kKeepaliveSeconds = 5;
// A lock session runs nothing longer than a step of a named lock's wait.
constexpr unsigned kLockAnswerSeconds = mysql::kLockWaitStepSeconds + 10;

// Any read of a table fails on a node outside the Primary component; the
// version table is small and always there.
constexpr std::string_view kProbe = "SELECT COUNT(*) FROM version";

constexpr int kAttempts = 10;

}  // namespace

Status RetryConflicts(const std::function<Status(int attempt)>& attempt) {
  for (int number = 1;; ++number) {
    Status outcome = attempt(number);
    if (outcome || mysql::ErrorNumber(outcome.error()) != mysql::kDeadlock || number == kAttempts) {
      return outcome;
    }
    Progress(
        fmt::format("I: a concurrent change of the database refused this one; trying again "
                    "({} of {})",
                    number + 1, kAttempts));
    // Spread the retries of runs that conflicted with each other.
    const int spread = RandomDigits().back() - '0';
    Sys().Sleep(std::chrono::milliseconds(10 * number + 5 * spread));
  }
}

Result<std::string> DatabasePassword(const Settings& settings) {
  const std::string& path = settings.database_password_file;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(PathError("stat", path, errno));
  }
  if (info.st_uid != ::geteuid()) {
    return failf(
        "the database password file {} is not owned by the user the tool runs as: "
        "chown it",
        path);
  }
  if ((info.st_mode & 077) != 0) {
    return failf("the database password file {} may be read by others than its owner: chmod 600 it",
                 path);
  }
  TRY_ASSIGN(auto text, ReadFile(path));
  std::string password = text.substr(0, text.find('\n'));
  if (!password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  return password;
}

namespace {

std::function<Status()>& CommitCheck() {
  static std::function<Status()> check;
  return check;
}

// What a node's connection is for, and how long the node may keep it
// waiting.
struct NodeUse {
  unsigned answer_seconds = kAnswerSeconds;
  // The server's idle limit for the session; 0 keeps the server's own.
  int idle_seconds = 0;
  // The run's writes: every commit runs the commit check first.
  bool writes = false;
};
constexpr NodeUse kCheckUse{};
constexpr NodeUse kWriteUse{.writes = true};
constexpr NodeUse kLockUse{.answer_seconds = kLockAnswerSeconds,
                           .idle_seconds = kLockSessionIdleSeconds};

// A node's connection, checked with a table read, set up for `use`; the
// failure is the client's own, not yet named after the node.
Result<mysql::Connection> connectNode(const Settings& settings, const DatabaseNode& node,
                                      std::string password, const NodeUse& use) {
  TRY_ASSIGN(auto db, mysql::Connection::Create({.host = node.host,
                                                 .port = node.port,
                                                 .user = settings.database_user,
                                                 .password = std::move(password),
                                                 .database = "kamailio",
                                                 .connect_timeout = kConnectSeconds,
                                                 .read_timeout = use.answer_seconds,
                                                 .write_timeout = use.answer_seconds,
                                                 .keepalive_seconds = kKeepaliveSeconds}));
  TRY(db.Ping());
  TRY(mysql::QueryValue(db, kProbe));
  if (use.idle_seconds > 0) {
    TRY(db.Exec(fmt::format("SET SESSION wait_timeout = {}", use.idle_seconds)));
  }
  if (use.writes) {
    db.SetCommitCheck([] { return CommitCheck() ? CommitCheck()() : Status{}; });
  }
  return db;
}

std::unexpected<Error> NodeFailure(const DatabaseNode& node, const Error& error) {
  return std::unexpected(Error{fmt::format("{}: {}", node.Name(), error.message)});
}

// The same, its failure named after the node.
Result<mysql::Connection> openNode(const Settings& settings, const DatabaseNode& node,
                                   const NodeUse& use) {
  TRY_ASSIGN(auto password, DatabasePassword(settings));
  auto db = connectNode(settings, node, std::move(password), use);
  if (!db) {
    return NodeFailure(node, db.error());
  }
  return std::move(*db);
}

}  // namespace

Result<mysql::Connection> OpenDatabaseNode(const Settings& settings, const DatabaseNode& node) {
  return openNode(settings, node, kCheckUse);
}

Result<mysql::Connection> OpenLockSession(const Settings& settings, const DatabaseNode& node) {
  return openNode(settings, node, kLockUse);
}

void SetDatabaseCommitCheck(std::function<Status()> check) {
  CommitCheck() = std::move(check);
}

Status JudgeLocalDatabase(const Settings& settings, bool replicated) {
  if (!settings.fronts.empty() && settings.database_nodes.empty() && replicated) {
    return fail(std::string(kFrontsNeedNodes));
  }
  return {};
}

Result<mysql::Connection> OpenDB() {
  TRY_ASSIGN(const Settings settings, HostSettings());
  if (settings.database_nodes.empty()) {
    TRY_ASSIGN(auto db, mysql::Connection::Create({.socket = std::string(kDatabaseSocket),
                                                   .user = "root",
                                                   .database = "kamailio"}));
    TRY(db.Ping());
    if (!settings.fronts.empty()) {
      // A server without Galera has no such variable, or has it off.
      auto wsrep = mysql::QueryValue(db, "SELECT @@wsrep_on");
      TRY(JudgeLocalDatabase(settings,
                             wsrep && *wsrep && !(*wsrep)->null && (*wsrep)->text == "1"));
    }
    return db;
  }
  TRY_ASSIGN(const std::string password, DatabasePassword(settings));
  std::vector<std::string> passed;
  for (const DatabaseNode& node : settings.database_nodes) {
    auto db = connectNode(settings, node, password, kWriteUse);
    if (db) {
      return std::move(*db);
    }
    // Another node will do for these; anything else (a refused login, a
    // missing database) is the same on every node and is reported as it is.
    if (!mysql::IsConnectionError(db.error()) &&
        mysql::ErrorNumber(db.error()) != mysql::kNodeNotReady) {
      return NodeFailure(node, db.error());
    }
    passed.push_back(NodeFailure(node, db.error()).error().message);
  }
  return failf("no database node will take writes: {}", fmt::join(passed, "; "));
}

Result<std::string> DatabaseServerVersion() {
  TRY_ASSIGN(const Settings settings, HostSettings());
  // The local socket as OpenDB reaches it, but with the time limits of a
  // node: a server that hangs must not hang a question this small.
  TRY_ASSIGN(auto db, settings.database_nodes.empty()
                          ? mysql::Connection::Create({.socket = std::string(kDatabaseSocket),
                                                       .user = "root",
                                                       .database = "kamailio",
                                                       .connect_timeout = kConnectSeconds,
                                                       .read_timeout = kConnectSeconds,
                                                       .write_timeout = kConnectSeconds})
                          : OpenDB());
  TRY(db.Ping());
  TRY_ASSIGN(const auto version, mysql::QueryValue(db, "SELECT VERSION()"));
  if (!version || version->null) {
    return fail("the server gave no version");
  }
  return version->text;
}

Status JudgeCausalReads(const std::vector<CausalRead>& reads) {
  std::vector<std::string> behind;
  for (const CausalRead& read : reads) {
    if (read.outcome || mysql::IsConnectionError(read.outcome.error()) ||
        mysql::ErrorNumber(read.outcome.error()) == mysql::kNodeNotReady) {
      continue;  // caught up, or gone meanwhile
    }
    behind.push_back(NodeFailure(read.node, read.outcome.error()).error().message);
  }
  if (!behind.empty()) {
    return failf("database nodes that answer have not caught up with the change: {}",
                 fmt::join(behind, "; "));
  }
  return {};
}

Status WaitForDatabaseNodes() {
  auto settings = HostSettings();
  if (!settings || settings->database_nodes.empty()) {
    return {};
  }
  std::vector<CausalRead> reads;
  for (const DatabaseNode& node : settings->database_nodes) {
    auto db = OpenDatabaseNode(*settings, node);
    if (!db) {
      continue;  // not reachable, or cut off: nothing reads from it
    }
    // The read waits until the node has applied every write set the
    // cluster had committed when it began.
    Status caught_up = db->Exec("SET SESSION wsrep_sync_wait = 1");
    if (caught_up) {
      if (auto read = mysql::QueryValue(*db, kProbe); !read) {
        caught_up = std::unexpected(read.error());
      }
    }
    reads.push_back({node, std::move(caught_up)});
  }
  return JudgeCausalReads(reads);
}

}  // namespace zarn
