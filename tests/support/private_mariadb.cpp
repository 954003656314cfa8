/*
 * Brings up a throwaway MariaDB server for tests, runs SQL on it and ends it again. Start lays out
 * the directories, installs a data directory, forks the server, polls it until a ping succeeds,
 * has a shell function create the kamailio database and only then opens the connection kept in
 * db_. Exec, Query and ResetTables go through that connection, so they need a Start that succeeded
 * and no Stop since. The process helpers below share one convention: a pid of -1 means there is no
 * child to signal or wait for.
 */
#include "tests/support/private_mariadb.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/util/process.h"
#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchemaDir = "/usr/share/kamailio/mysql";
constexpr auto kAnswerStep = std::chrono::milliseconds(50);

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

// The caller's programs are appended after MariaDB's own, so a missing server is reported before a
// missing extra. Only existence is checked, not whether the file can be executed, and one schema
// file stands for the whole schema directory.
std::string PrivateMariaDb::Missing(std::initializer_list<const char*> also) {
  std::vector<const char*> programs = {"/usr/bin/mariadb-install-db", "/usr/sbin/mariadbd",
                                       "/usr/bin/mariadb"};
  programs.insert(programs.end(), also);
  for (const char* program : programs) {
    if (!Exists(program)) {
      return std::string(program) + " is not installed (tests/setup/db.sh installs it)";
    }
  }
  if (!Exists(std::string(kSchemaDir) + "/dialplan-create.sql")) {
    return std::string(kSchemaDir) + " is missing (package kamailio-mysql-modules)";
  }
  return "";
}

std::expected<void, std::string> PrivateMariaDb::Start(Options options) {
  options_ = std::move(options);
  const std::string& dir = options_.dir;
  server_socket_ = dir + "/run-mysqld/mysqld.sock";
  // Two paths can name the same socket: the server is told to create server_socket_, while this
  // process connects through client_socket when the caller gave one.
  const std::string socket =
      options_.client_socket.empty() ? server_socket_ : options_.client_socket;
  // MariaDB names its temporary tables by process and counter: two servers
  // made at once with one temporary directory take each other's files.
  fs::create_directories(dir + "/tmp");
  fs::create_directories(dir + "/run-mysqld");
  // --no-defaults keeps the machine's option files out and must come first among the options. With
  // socket authentication root needs no password, but the connecting process must itself run as
  // the system's root user.
  auto installed = RunProcess(
      "/usr/bin/mariadb-install-db",
      {"--no-defaults", "--datadir=" + dir + "/data", "--user=root",
       "--auth-root-authentication-method=socket", "--skip-test-db", "--tmpdir=" + dir + "/tmp"},
      Capture::kCombined);
  if (!installed.status) {
    return std::unexpected("mariadb-install-db failed: " + installed.output);
  }
  std::vector<std::string> argv = {"/usr/sbin/mariadbd",
                                   "--no-defaults",
                                   "--datadir=" + dir + "/data",
                                   "--socket=" + server_socket_,
                                   "--skip-networking",
                                   "--user=root",
                                   "--pid-file=" + dir + "/mariadbd.pid",
                                   "--tmpdir=" + dir + "/tmp"};
  // The caller's flags come last, and for an option given twice mariadbd takes the later value, so
  // they can also override those above.
  argv.insert(argv.end(), options_.server_flags.begin(), options_.server_flags.end());
  const std::string log = dir + "/mariadbd.log";
  mariadbd_ = SpawnDaemon(argv, log);
  bool up = false;
  // Only the sleeps are counted, not the time spent connecting: 15 seconds in steps of 50 ms gives
  // at most 300 tries.
  for (auto waited = std::chrono::milliseconds(0); waited < options_.answer_within && !up;
       waited += kAnswerStep) {
    if (!DaemonAlive(mariadbd_)) {
      // DaemonAlive has already reaped the child, so its pid may be reused; forgetting it keeps
      // Stop from signalling a stranger.
      mariadbd_ = -1;
      return std::unexpected("mariadbd ended: " + LogTail(log));
    }
    if (Exists(socket)) {
      // No database is named because kamailio does not exist yet. The socket file alone proves
      // little, so it is the ping that decides.
      auto admin = mysql::Connection::Create({.socket = socket, .user = "root", .database = ""});
      up = admin && admin->Ping();
    }
    if (!up) {
      std::this_thread::sleep_for(kAnswerStep);
    }
  }
  if (!up) {
    // Here mariadbd_ stays set, as the process still runs and Stop has to end it.
    return std::unexpected("mariadbd never answered: " + LogTail(log));
  }
  const std::string services_sh = std::string(ZARN_SOURCE_DIR) + "/tests/setup/lib/services.sh";
  // bash -c hands the words after the command to it as $0 and $1, here the library's path and the
  // socket, so neither path is parsed as shell code.
  auto schema = RunProcess(
      "/bin/bash", {"-c", "source \"$0\" && kamailio_database '' \"$1\"", services_sh, socket},
      Capture::kCombined);
  if (!schema.status) {
    return std::unexpected("creating the kamailio database failed: " + schema.output);
  }
  auto db = mysql::Connection::Create({.socket = socket, .user = "root", .database = "kamailio"});
  if (!db) {
    return std::unexpected(db.error().message);
  }
  if (auto pinged = db->Ping(); !pinged) {
    return std::unexpected(pinged.error().message);
  }
  db_.emplace(std::move(*db));
  return {};
}

void PrivateMariaDb::Stop() {
  // The connection is closed while its server still runs. Db() must not be called after this,
  // since it dereferences db_ unchecked.
  db_.reset();
  // Its data is thrown away: a clean shutdown only where the caller asks.
  EndDaemon(mariadbd_, options_.clean_shutdown ? SIGTERM : SIGKILL);
}

void PrivateMariaDb::Exec(const std::string& sql, std::initializer_list<mysql::Param> params) {
  // The qualifier is needed: inside the class a plain Exec would find this member, not the free
  // function.
  testing::Exec(Db(), sql, params);
}

DbRows PrivateMariaDb::Query(const std::string& sql, std::initializer_list<mysql::Param> params) {
  DbRows rows;
  auto statement = mysql::Statement::Prepare(Db(), sql);
  // EXPECT is used since ASSERT returns without a value and cannot stand in a function that
  // returns rows.
  EXPECT_TRUE(statement) << sql << ": " << statement.error().message;
  if (!statement) {
    return rows;
  }
  auto executed = statement->Execute(params);
  EXPECT_TRUE(executed) << sql << ": " << executed.error().message;
  for (;;) {
    auto next = statement->Next();
    EXPECT_TRUE(next) << sql << ": " << next.error().message;
    // An error and the end of the result both finish the loop; after an error the caller gets the
    // rows read so far.
    if (!next || !*next) {
      return rows;
    }
    DbRow row;
    for (size_t i = 0; i < statement->column_count(); ++i) {
      row.push_back(statement->IsNull(i) ? "NULL" : std::string(*statement->Text(i)));
    }
    rows.push_back(std::move(row));
  }
}

void PrivateMariaDb::ResetTables() {
  for (const char* table : {"domain", "domain_attrs", "dispatcher", "dialplan"}) {
    auto done = Db().Exec(std::string("TRUNCATE TABLE ") + table);
    ASSERT_TRUE(done) << done.error().message;
  }
  auto dropped = Db().Exec(
      "DROP TABLE IF EXISTS zarn_reload, zarn_reload_did, zarn_tenant, zarn_did_given, "
      "zarn_address");
  ASSERT_TRUE(dropped) << dropped.error().message;
}

void Exec(mysql::Connection& db, const std::string& sql,
          std::initializer_list<mysql::Param> params) {
  auto statement = mysql::Statement::Prepare(db, sql);
  ASSERT_TRUE(statement) << sql << ": " << statement.error().message;
  auto executed = statement->Execute(params);
  ASSERT_TRUE(executed) << sql << ": " << executed.error().message;
}

// ---- the daemons of the private services ----

pid_t SpawnDaemon(const std::vector<std::string>& argv, const std::string& log,
                  const std::vector<std::string>& extra_env) {
  // Taken before the fork, so that the child can tell if its parent died before the death signal
  // was set up; that signal would then never come.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) {
    ::_exit(127);
  }
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  for (const auto& entry : extra_env) {
    ::putenv(const_cast<char*>(entry.c_str()));
  }
  // The pointers refer to the strings in argv, which stay in place until exec replaces the
  // process.
  std::vector<char*> args;
  for (const auto& word : argv) {
    args.push_back(const_cast<char*>(word.c_str()));
  }
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

bool DaemonAlive(pid_t pid) {
  int status = 0;
  // With WNOHANG, 0 means the child is still running. Its own pid (ended, and now reaped) and -1
  // (no such child) both count as not alive.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

void EndDaemon(pid_t& pid, int signal) {
  // The guard makes a second call harmless, as when the destructor follows an explicit Stop, and
  // keeps kill from getting -1, which would address every process it may signal.
  if (pid > 0) {
    ::kill(pid, signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
}

std::string LogTail(const std::string& path) {
  std::string text = Slurp(path);
  // A log of 2500 bytes is returned from byte 500 on, so the text may begin in the middle of a
  // line.
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace zarn::testing
