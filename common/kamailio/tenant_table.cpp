/*
 * Keeps the tenants' records in zarn_tenant and hands out the numbers that identify them. Reads
 * build a query around one shared column list and turn rows into Tenant values; a missing
 * zarn_tenant reads as no tenants. Writes are prepared with bound parameters. The highest number
 * given so far sits in one row of zarn_did_given, which GiveDid needs to exist, so MakeTables
 * comes before it on a new host. Names are looked up by the database's comparison, then compared
 * exactly in C++ to tell a variant spelling from the same name.
 */
#include "common/kamailio/tenant_table.h"

#include <algorithm>

#include "common/util/mysql.h"

namespace zarn::tenants {
namespace {

using mysql::Param;

// select reads these columns by position, 0 to 4, so a change of order here must be made there
// too.
constexpr std::string_view kColumns = "did, name, uuid, hwaddr, address";

// The largest whole-number value of a column ("" and texts that are no
// number do not count); 0 when there is none.
Result<int64_t> largest(mysql::Connection& db, std::string_view table, std::string_view column) {
  // The cast makes 10 outrank 9, which a text comparison would not. Eighteen digits at most always
  // fit a signed 64-bit integer, and the doubled braces come out of fmt as {1,18}.
  TRY_ASSIGN(auto row,
             mysql::QueryValue(db, fmt::format("SELECT MAX(CAST({1} AS SIGNED)) FROM {0} WHERE "
                                               "{1} REGEXP '^[0-9]{{1,18}}$'",
                                               table, column)));
  if (!row) {
    return 0;
  }
  // MAX over no matching rows still returns one row, holding NULL, which becomes 0 here.
  TRY_ASSIGN(auto value, mysql::AsNullableInt(*row));
  return value.value_or(0);
}

// `where` is pasted into the SQL as it is, so values belong in `param`. A null `param` means the
// clause has no placeholder, not that NULL is bound.
Result<std::vector<Tenant>> select(mysql::Connection& db, std::string_view where, Param param) {
  auto prepared =
      mysql::Statement::Prepare(db, fmt::format("SELECT {} FROM zarn_tenant {}", kColumns, where));
  if (!prepared && mysql::ErrorNumber(prepared.error()) == mysql::kNoSuchTable) {
    return std::vector<Tenant>{};  // a host from before the table: no tenant recorded yet
  }
  TRY_ASSIGN(auto statement, std::move(prepared));
  if (param.kind() == Param::Kind::kNull) {
    TRY(statement.Execute());
  } else {
    TRY(statement.Execute({param}));
  }
  std::vector<Tenant> found;
  for (;;) {
    TRY_ASSIGN(bool next, statement.Next());
    if (!next) {
      return found;
    }
    Tenant& tenant = found.emplace_back();
    TRY_ASSIGN(tenant.did, statement.Int(0));
    TRY_ASSIGN(auto name, statement.Text(1));
    TRY_ASSIGN(auto uuid, statement.Text(2));
    TRY_ASSIGN(auto hwaddr, statement.Text(3));
    TRY_ASSIGN(auto address, statement.Text(4));
    tenant.name = name;
    tenant.identity = {std::string(uuid), std::string(hwaddr)};
    tenant.address = address;
  }
}

Result<std::optional<Tenant>> first(Result<std::vector<Tenant>> found) {
  TRY_ASSIGN(auto tenants, std::move(found));
  if (tenants.empty()) {
    return std::nullopt;
  }
  return tenants.front();
}

Status execute(mysql::Connection& db, std::string_view sql, std::initializer_list<Param> params) {
  TRY_ASSIGN(auto statement, mysql::Statement::Prepare(db, sql));
  return statement.Execute(params);
}

}  // namespace

Status MakeTables(mysql::Connection& db) {
  TRY(db.Exec(kCreateTenants));
  return db.Exec(kCreateGiven);
}

// Gives one more than the largest number recorded or in use: with 41 recorded and 45 found in
// domain, the answer is 46, which is then recorded.
Result<int64_t> GiveDid(mysql::Connection& db) {
  TRY_ASSIGN(auto given, mysql::QueryValue(db, "SELECT did FROM zarn_did_given WHERE id = 1"));
  int64_t above = 0;
  if (given) {
    TRY_ASSIGN(above, mysql::AsInt(*given));
  } else {
    // The first did this table gives: above everything an older host's
    // tables hold, rules and attribute ids included (the dids were chosen
    // as one more than the largest attribute id before).
    TRY_ASSIGN(const int64_t rules, largest(db, "dialplan", "attrs"));
    TRY_ASSIGN(auto ids, mysql::QueryValue(db, "SELECT MAX(id) FROM domain_attrs"));
    TRY_ASSIGN(auto id, ids ? mysql::AsNullableInt(*ids) : std::optional<int64_t>());
    above = std::max(rules, id.value_or(0));
  }
  // Checked on every call, since these tables may hold numbers above the recorded one.
  for (auto [table, column] : {std::pair{"zarn_tenant", "did"},
                               {"domain", "did"},
                               {"domain_attrs", "did"},
                               {"dispatcher", "setid"}}) {
    TRY_ASSIGN(const int64_t used, largest(db, table, column));
    above = std::max(above, used);
  }
  const int64_t did = above + 1;
  // Recorded before it is returned, so a failure here hands out no number.
  TRY(NoteGiven(did, db));
  return did;
}

// The record never goes down: with 46 stored, noting 12 leaves 46 and noting 60 makes it 60.
Status NoteGiven(int64_t did, mysql::Connection& db) {
  return execute(db,
                 "INSERT INTO zarn_did_given(id, did) VALUES (1, ?) ON DUPLICATE KEY UPDATE did = "
                 "GREATEST(did, VALUES(did))",
                 {Param::Int(did)});
}

Result<std::optional<Tenant>> ByFoldedName(std::string_view name, mysql::Connection& db) {
  return first(select(db, "WHERE name = ?", Param::Text(name)));
}

Result<std::optional<Tenant>> ByName(std::string_view name, mysql::Connection& db) {
  TRY_ASSIGN(auto tenant, ByFoldedName(name, db));
  if (tenant && tenant->name != name) {
    return std::nullopt;
  }
  return tenant;
}

Result<std::optional<Tenant>> ByDid(int64_t did, mysql::Connection& db) {
  return first(select(db, "WHERE did = ?", Param::Int(did)));
}

Result<std::vector<Tenant>> All(mysql::Connection& db) {
  return select(db, "ORDER BY did", Param::Null());
}

// Fails only for a different spelling of a recorded name; the identical name passes, whichever did
// holds it.
Status NameFree(std::string_view name, mysql::Connection& db) {
  TRY_ASSIGN(auto tenant, ByFoldedName(name, db));
  if (tenant && tenant->name != name) {
    return failf(kCaseVariantFormat, name, tenant->name);
  }
  return {};
}

Status Store(const Tenant& tenant, mysql::Connection& db) {
  // Must precede the delete, whose name comparison would also match another tenant's variant
  // spelling and remove that row.
  TRY(NameFree(tenant.name, db));
  // The name may be recorded under another did (what a half-done earlier
  // registration left): the row of this did is the one that counts.
  TRY(execute(db, "DELETE FROM zarn_tenant WHERE did = ? OR name = ?",
              {Param::Int(tenant.did), Param::Text(tenant.name)}));
  return execute(
      db, "INSERT INTO zarn_tenant(did, name, uuid, hwaddr, address) VALUES (?, ?, ?, ?, ?)",
      {Param::Int(tenant.did), Param::Text(tenant.name), Param::Text(tenant.identity.uuid),
       Param::Text(tenant.identity.hwaddr), Param::Text(tenant.address)});
}

// Leaves zarn_did_given alone, so a number recorded there is not given again after its tenant is
// gone.
Status Remove(int64_t did, mysql::Connection& db) {
  return execute(db, "DELETE FROM zarn_tenant WHERE did = ?", {Param::Int(did)});
}

Status Rename(int64_t did, std::string_view new_name, mysql::Connection& db) {
  TRY_ASSIGN(auto holder, ByFoldedName(new_name, db));
  // A match on the tenant's own row is let through, so a name can change in case alone, as from
  // demo to Demo.
  if (holder && holder->did != did) {
    if (holder->name != new_name) {
      return failf(kCaseVariantFormat, new_name, holder->name);
    }
    return failf("tenant name {} is tenant did {}'s", new_name, holder->did);
  }
  return execute(db, "UPDATE zarn_tenant SET name = ? WHERE did = ?",
                 {Param::Text(new_name), Param::Int(did)});
}

}  // namespace zarn::tenants
