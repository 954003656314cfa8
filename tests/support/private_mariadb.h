// A private mariadbd holding Kamailio's database for a test program: a data
// directory, temporary directory and socket of its own under a directory
// the caller owns, no network, root over the socket; Kamailio's own schema
// and the views its DID routing reads loaded as the shell library loads
// them (tests/setup/lib/services.sh kamailio_database), and the test's
// connection to the kamailio database. A MariaDB already on the machine is
// never touched.
//
//   PrivateMariaDb db;
//   if (auto started = db.Start({.dir = dir, ...}); !started) { ... started.error() ... }
//   db.Exec("INSERT INTO domain(domain, did) VALUES (?, ?)", {...});
//   db.Stop();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "common/util/mysql.h"

namespace zarn::testing {

// One row of a query, NULL shown as "NULL".
using DbRow = std::vector<std::string>;
using DbRows = std::vector<DbRow>;

class PrivateMariaDb {
 public:
  struct Options {
    // The caller's directory: data/, tmp/, run-mysqld/mysqld.sock (the
    // server's socket), mariadbd.log and mariadbd.pid go there.
    std::string dir;
    // Where this process reaches the server ("": the server's socket), for
    // a caller that binds run-mysqld over another directory.
    std::string client_socket;
    // mariadbd's flags after its data, socket, temporary and pid ones.
    std::vector<std::string> server_flags;
    // How long the server may take to answer.
    std::chrono::milliseconds answer_within{std::chrono::seconds(15)};
    // Stopped with SIGTERM and waited for, rather than killed.
    bool clean_shutdown = false;
  };

  PrivateMariaDb() = default;
  ~PrivateMariaDb() { Stop(); }
  PrivateMariaDb(const PrivateMariaDb&) = delete;
  PrivateMariaDb& operator=(const PrivateMariaDb&) = delete;

  // The first of MariaDB's programs, `also` and Kamailio's schema files
  // missing from this machine, as the reason to give; "" when all are there.
  static std::string Missing(std::initializer_list<const char*> also = {});

  // Installs, starts and waits for the server, loads the schema and
  // connects; on failure, what failed (Stop then ends what was started).
  std::expected<void, std::string> Start(Options options);
  // Closes the connection and ends the server; the directory stays.
  void Stop();

  // The server's own socket (under the directory).
  const std::string& mysql_socket() const { return server_socket_; }
  // The test's own connection to the kamailio database.
  mysql::Connection& Db() { return *db_; }
  // Statements on the kamailio database, values bound as parameters.
  void Exec(const std::string& sql, std::initializer_list<mysql::Param> params = {});
  DbRows Query(const std::string& sql, std::initializer_list<mysql::Param> params = {});
  // Empties the four tables the tool writes (ids start at 1 again) and
  // drops the tool's own tables (its reloads, tenants, given DIDs and
  // addresses): the tool makes them anew.
  void ResetTables();

 private:
  Options options_;
  std::string server_socket_;
  pid_t mariadbd_ = -1;
  std::optional<mysql::Connection> db_;
};

// A statement on `db`, values bound as parameters; a test failure when it
// fails.
void Exec(mysql::Connection& db, const std::string& sql,
          std::initializer_list<mysql::Param> params = {});

// ---- the daemons of the private services ----

// Starts a daemon in the foreground (PATH searched) with standard input
// from /dev/null, its output in `log` and `extra_env` ("NAME=value") added;
// it gets SIGTERM should this process die first, so nothing outlives the
// tests.
pid_t SpawnDaemon(const std::vector<std::string>& argv, const std::string& log,
                  const std::vector<std::string>& extra_env = {});
// Whether the child `pid` still runs (reaps it when it ended).
bool DaemonAlive(pid_t pid);
// Sends `signal` to the child `pid`, waits for it and sets it to -1.
void EndDaemon(pid_t& pid, int signal);
// The last 2000 bytes of a log, for a reason.
std::string LogTail(const std::string& path);

}  // namespace zarn::testing
