// The Kamailio database connection.
#pragma once

#include "common/util/result.h"

namespace zarn {
namespace mysql {
class Connection;
}  // namespace mysql

// The Kamailio database: MariaDB's socket (kDatabaseSocket), user root
// without a password, database kamailio. Connects once to check that the
// server admits us; the client's error otherwise.
Result<mysql::Connection> OpenDB();

}  // namespace zarn
