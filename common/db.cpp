/*
 * Hands callers a Kamailio database connection that has already answered a ping.
 */
#include "common/db.h"

#include "common/host_paths.h"
#include "common/util/mysql.h"

namespace zarn {

Result<mysql::Connection> OpenDB() {
  TRY_ASSIGN(auto db,
             mysql::Connection::Create(
                 {.socket = std::string(kDatabaseSocket), .user = "root", .database = "kamailio"}));
  // A failed ping returns its error here, so db never reaches the caller.
  TRY(db.Ping());
  return db;
}

}  // namespace zarn
