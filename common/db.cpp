#include "common/db.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/ranges.h>

#include "common/host_paths.h"
#include "common/system.h"
#include "common/util/file.h"
#include "common/util/mysql.h"

namespace zarn {
namespace {

// A node that does not answer within this is passed over.
constexpr unsigned kConnectSeconds = 3;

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

Result<mysql::Connection> OpenDatabaseNode(const Settings& settings, const DatabaseNode& node) {
  auto named = [&](const Error& error) {
    return std::unexpected(Error{fmt::format("{}: {}", node.Name(), error.message)});
  };
  auto password = DatabasePassword(settings);
  if (!password) {
    return std::unexpected(password.error());
  }
  auto db = mysql::Connection::Create({.host = node.host,
                                       .port = node.port,
                                       .user = settings.database_user,
                                       .password = std::move(*password),
                                       .database = "kamailio",
                                       .connect_timeout = kConnectSeconds});
  if (!db) {
    return named(db.error());
  }
  if (auto pinged = db->Ping(); !pinged) {
    return named(pinged.error());
  }
  if (auto probed = mysql::QueryValue(*db, kProbe); !probed) {
    return named(probed.error());
  }
  return std::move(*db);
}

Result<mysql::Connection> OpenDB() {
  TRY_ASSIGN(const Settings settings, HostSettings());
  if (settings.database_nodes.empty()) {
    TRY_ASSIGN(auto db, mysql::Connection::Create({.socket = std::string(kDatabaseSocket),
                                                   .user = "root",
                                                   .database = "kamailio"}));
    TRY(db.Ping());
    return db;
  }
  std::vector<std::string> passed;
  for (const DatabaseNode& node : settings.database_nodes) {
    auto db = OpenDatabaseNode(settings, node);
    if (db) {
      return std::move(*db);
    }
    // Another node will do for these; anything else (a refused login, a
    // missing database) is the same on every node and is reported as it is.
    const std::string& message = db.error().message;
    const size_t colon = message.find(": ");
    const Error server{colon == std::string::npos ? message : message.substr(colon + 2)};
    if (!mysql::IsConnectionError(server) && mysql::ErrorNumber(server) != mysql::kNodeNotReady) {
      return std::unexpected(db.error());
    }
    passed.push_back(message);
  }
  return failf("no database node will take writes: {}", fmt::join(passed, "; "));
}

void WaitForDatabaseNodes() {
  auto settings = HostSettings();
  if (!settings || settings->database_nodes.empty()) {
    return;
  }
  for (const DatabaseNode& node : settings->database_nodes) {
    auto db = OpenDatabaseNode(*settings, node);
    if (!db) {
      continue;
    }
    // The read waits until the node has applied every write set the
    // cluster had committed when it began.
    if (db->Exec("SET SESSION wsrep_sync_wait = 1")) {
      (void)mysql::QueryValue(*db, kProbe);
    }
  }
}

}  // namespace zarn
