// The tool's own record of its tenants in the `kamailio` database: one row
// per tenant, keyed by its tenant did, with its exact name, its container's
// identity as LXD gave it (volatile.uuid and the NIC's MAC address) and its
// address. Kamailio never reads the table; the tool writes it in the same
// transaction as the tenant's rows in Kamailio's tables, so the two never
// disagree about whose did is whose.
//
// A did, once given, is never given again: the highest did ever given is
// kept in a table of its own, seeded above every did that Kamailio's four
// tables use, so a tenant brought back from a backup, or rows left behind,
// never share a did with a new tenant. Names are compared exactly, but two
// names that differ only in letter case cannot both be tenants: Kamailio's
// tables compare them without letter case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/mysql.h"
#include "common/util/result.h"

namespace zarn::tenants {

// Who a container is, as LXD gave it; either may be "" when not known.
struct Identity {
  std::string uuid;    // volatile.uuid
  std::string hwaddr;  // its NIC's MAC address, lower case
  bool operator==(const Identity&) const = default;
};

struct Tenant {
  int64_t did = 0;
  std::string name;
  Identity identity;
  std::string address;
  bool operator==(const Tenant&) const = default;
};

// The name compares without letter case, so its unique key refuses a
// second tenant whose name differs only in letter case.
inline constexpr std::string_view kCreateTenants =
    "CREATE TABLE IF NOT EXISTS zarn_tenant (did BIGINT NOT NULL PRIMARY KEY, name VARCHAR(64) "
    "CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL, uuid VARCHAR(64) NOT NULL "
    "DEFAULT '', hwaddr VARCHAR(17) NOT NULL DEFAULT '', address VARCHAR(45) NOT NULL DEFAULT "
    "'', UNIQUE KEY zarn_tenant_name (name))";
inline constexpr std::string_view kCreateGiven =
    "CREATE TABLE IF NOT EXISTS zarn_did_given (id TINYINT NOT NULL PRIMARY KEY, did BIGINT NOT "
    "NULL)";

// Creates the tables when they are missing (outside any transaction: a
// CREATE commits it).
Status MakeTables(mysql::Connection& db);

// The rest run inside the caller's transaction. Where the tables are
// missing, the readers find no tenant; the writers fail with error 1146, for
// the caller to make them and run its transaction again.

// The next did to give, under the did turn the caller holds (the first
// statement of its transaction, which makes concurrent registrations, also
// through several database nodes, take turns): one above the highest did
// ever given, above every did in the tenant table and in Kamailio's domain,
// domain_attrs and dispatcher tables, and, when nothing was given yet,
// above every did the DID rules use and every domain_attrs id as well.
// Notes it as given.
Result<int64_t> GiveDid(mysql::Connection& db);
// Notes a did that is used without GiveDid (a tenant restored under its
// own did) as given, so it is never given to another.
Status NoteGiven(int64_t did, mysql::Connection& db);

// The tenant of exactly that name; nullopt when there is none.
Result<std::optional<Tenant>> ByName(std::string_view name, mysql::Connection& db);
// The tenant whose name equals `name` but for letter case (itself, or
// the one that keeps `name` from being a tenant's); nullopt when none.
Result<std::optional<Tenant>> ByFoldedName(std::string_view name, mysql::Connection& db);
Result<std::optional<Tenant>> ByDid(int64_t did, mysql::Connection& db);
Result<std::vector<Tenant>> All(mysql::Connection& db);

// "tenant name NAME differs only in letter case from tenant OTHER's ..."
// when `name` is no tenant's but a case variant of one; nothing otherwise.
Status NameFree(std::string_view name, mysql::Connection& db);

// Puts the tenant's row in place of any row of its did.
Status Store(const Tenant& tenant, mysql::Connection& db);
Status Remove(int64_t did, mysql::Connection& db);
Status Rename(int64_t did, std::string_view new_name, mysql::Connection& db);

// The texts a refused name is told with.
inline constexpr const char* kCaseVariantFormat =
    "tenant name {} differs only in letter case from tenant {}: Kamailio's tables cannot tell "
    "them apart";

}  // namespace zarn::tenants
