#include "common/kamalioFunc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/ranges.h>

#include "common/common.h"
#include "common/host/audit.h"
#include "common/host/db.h"
#include "common/host/host_paths.h"
#include "common/host/rules.h"
#include "common/host/system.h"
#include "common/kamailio/did_changes.h"
#include "common/kamailio/did_routing.h"
#include "common/kamailio/did_rows.h"
#include "common/kamailio/tenant_table.h"
#include "common/util/fd.h"
#include "common/util/file.h"
#include "common/util/progress.h"

namespace zarn {
namespace {

using mysql::Param;

// Rows sent to the server in one array-bound execution by the import (when
// the server has array execution).
constexpr size_t kImportBatch = 1000;

// The registration time: local time as YYYY-MM-DD hh:mm:ss.
std::string RegistrationTime() {
  std::time_t now = std::chrono::system_clock::to_time_t(Sys().Now());
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// Runs one statement with parameters (prepared, executed, closed).
Status execute(mysql::Connection& db, std::string_view sql, std::initializer_list<Param> params) {
  TRY_ASSIGN(auto statement, mysql::Statement::Prepare(db, sql));
  return statement.Execute(params);
}

Status caseVariantFree(const std::string& name, mysql::Connection& db) {
  return TenantNameFree(name, db);
}

// The did as the tenant table keys it; nullopt for a did that is no whole
// number (an operator's, which no tenant row holds).
std::optional<int64_t> didNumber(const std::string& did) {
  auto number = mysql::AsInt(mysql::Value{.text = did});
  return number ? std::optional<int64_t>(*number) : std::nullopt;
}

// The rows of a registration in the tables it is made of, columns as the
// tool writes them; SELECT and INSERT take the same columns in one order.
struct RegistrationTable {
  std::string_view select;  // by the tenant did, bound as a whole number
  std::string_view erase;
  std::string_view insert;
};
constexpr RegistrationTable kRegistrationTables[] = {
    {"SELECT did, name, type, value, last_modified FROM domain_attrs WHERE did = ? ORDER BY id",
     "DELETE FROM domain_attrs WHERE did = ?",
     "INSERT INTO domain_attrs(did, name, type, value, last_modified) VALUES (?, ?, ?, ?, ?)"},
    {"SELECT domain, did, last_modified FROM domain WHERE did = ? ORDER BY id",
     "DELETE FROM domain WHERE did = ?",
     "INSERT INTO domain(domain, did, last_modified) VALUES (?, ?, ?)"},
    {"SELECT setid, destination, priority, description FROM dispatcher WHERE setid = ? ORDER BY "
     "id",
     "DELETE FROM dispatcher WHERE setid = ?",
     "INSERT INTO dispatcher(setid, destination, priority, description) VALUES (?, ?, ?, ?)"},
};

// The rows of one table as texts (nullopt for NULL).
using Rows = std::vector<std::vector<std::optional<std::string>>>;
Result<Rows> selectRows(mysql::Connection& db, std::string_view sql,
                        std::initializer_list<Param> params) {
  TRY_ASSIGN(auto select, mysql::Statement::Prepare(db, sql));
  TRY(select.Execute(params));
  Rows rows;
  for (;;) {
    TRY_ASSIGN(auto next, select.Next());
    if (!next) {
      return rows;
    }
    auto& row = rows.emplace_back();
    for (size_t column = 0; column < select.column_count(); ++column) {
      row.push_back(select.IsNull(column) ? std::nullopt
                                          : std::optional<std::string>(*select.Text(column)));
    }
  }
}

// Runs the query and `row` on each row it gives, in order.
Status forEachRow(mysql::Connection& db, std::string_view sql, std::initializer_list<Param> params,
                  const std::function<Status(mysql::Statement& select)>& row) {
  TRY_ASSIGN(auto select, mysql::Statement::Prepare(db, sql));
  TRY(select.Execute(params));
  for (;;) {
    TRY_ASSIGN(bool next, select.Next());
    if (!next) {
      return {};
    }
    TRY(row(select));
  }
}

// A registration that a new one replaces: its tenant did, as the container
// name's domain row holds it, and a copy of its rows (the DID routing rules
// aside), so that it can be put back as it was.
struct OldRegistration {
  int64_t did = 0;
  std::string did_text;
  std::vector<Rows> rows;                 // by table
  std::optional<tenants::Tenant> tenant;  // its row in the tenant table
};

// Copies the old registration's rows and deletes them, the DID routing rules
// aside, inside the caller's transaction.
Status takeOut(OldRegistration& old, mysql::Connection& db) {
  old.rows.clear();
  TRY_ASSIGN(old.tenant, tenants::ByDid(old.did, db));
  for (const RegistrationTable& table : kRegistrationTables) {
    TRY_ASSIGN(old.rows.emplace_back(), selectRows(db, table.select, {Param::Int(old.did)}));
    TRY(execute(db, table.erase, {Param::Int(old.did)}));
  }
  return {};
}

// Every registration updates this row first in its transaction, so that
// two registrations choosing a did at the same time meet there: through one
// server the second waits until the first has committed and then sees its
// rows; through two nodes of a database cluster the one certified second
// is refused (error 1213) and chooses again. The did itself is chosen as it
// always was, one more than the largest domain_attrs id.
constexpr std::string_view kCreateDidTurn =
    "CREATE TABLE IF NOT EXISTS zarn_did_turn (id TINYINT NOT NULL PRIMARY KEY, "
    "turns BIGINT NOT NULL)";

// Takes the turn inside the caller's transaction; error 1146 when the
// table is not made yet.
Status takeDidTurn(mysql::Connection& db) {
  // One statement that makes the row or takes it: the first two
  // registrations on a new database would otherwise both find no row and
  // both insert it (error 1062).
  TRY(execute(db,
              "INSERT INTO zarn_did_turn(id, turns) VALUES (1, 1) "
              "ON DUPLICATE KEY UPDATE turns = turns + 1",
              {}));
  return {};
}

Status makeToolTables(mysql::Connection& db) {
  TRY(db.Exec(kCreateDidTurn));
  return tenants::MakeTables(db);
}

// Runs `store` (one transaction; a registration's takes the did turn
// first) until it commits, making the tool's tables (outside any
// transaction: a CREATE would commit it) when one is missing.
constexpr unsigned kTableDefinitionChanged = 1412;
constexpr int kRemadeTurns = 5;

Status withToolTables(mysql::Connection& db, const std::function<Status(int attempt)>& store) {
  int remade_turns = 0;
  for (bool created = false;;) {
    bool missing = false;
    bool remade = false;
    Status stored = RetryConflicts([&](int attempt) -> Status {
      auto outcome = store(attempt);
      if (!outcome && mysql::ErrorNumber(outcome.error()) == mysql::kNoSuchTable && !created) {
        missing = true;
      }
      // A table that another run made while this transaction was open.
      if (!outcome && mysql::ErrorNumber(outcome.error()) == kTableDefinitionChanged) {
        remade = true;
      }
      return outcome;
    });
    if (remade && remade_turns++ < kRemadeTurns) {
      continue;
    }
    if (!missing) {
      return stored;
    }
    created = true;
    TRY(makeToolTables(db));
  }
}

// The did the container name's domain row holds now; "" when none.
Result<std::string> registeredDid(const std::string& name, mysql::Connection& db) {
  TRY_ASSIGN(auto row, DidOfDomain(db, name));
  return row && !row->null ? row->text : std::string();
}

// What an earlier attempt of this registration left (an attempt refused
// after its rows were in, or one whose commit's answer was lost): the did
// of the container name's row when it is not `before`, the did the name
// had when the registration began, and whether every row is there.
struct Leftover {
  std::string did;
  bool complete = false;
};
Result<std::optional<Leftover>> earlierAttempt(const std::string& name, const std::string& address,
                                               const std::string& fqdn, const std::string& before,
                                               mysql::Connection& db) {
  TRY_ASSIGN(const std::string did, registeredDid(name, db));
  if (did.empty() || did == before) {
    return std::nullopt;
  }
  Leftover left{did};
  size_t domains = 0;
  for (const std::string& domain :
       {name, fqdn.empty() ? std::string() : name + "." + fqdn, address}) {
    if (domain.empty()) {
      continue;
    }
    TRY_ASSIGN(auto row, DidOfDomain(db, domain));
    domains += row && !row->null && row->text == did ? 1 : 0;
  }
  TRY_ASSIGN(auto setid, mysql::QueryValue(db,
                                           "SELECT COUNT(*) FROM domain_attrs WHERE did = ? AND "
                                           "name = 'setid' AND value = ?",
                                           {Param::Text(did), Param::Text(did)}));
  TRY_ASSIGN(
      auto destination,
      mysql::QueryValue(db, "SELECT COUNT(*) FROM dispatcher WHERE setid = ? AND destination = ?",
                        {Param::Text(did), Param::Text("sip:" + address + ":5060")}));
  left.complete = domains == (fqdn.empty() ? 2U : 3U) && setid && setid->text != "0" &&
                  destination && destination->text != "0";
  return left;
}

// Removes the rows of an incomplete earlier attempt, and only those: rows
// with its values under its did. Its attribute and destination go only
// when no other name is left under the did (another registration may have
// chosen the same did while the attempt's rows were half in).
Status removeLeftover(const std::string& name, const std::string& address, const std::string& fqdn,
                      const Leftover& left, mysql::Connection& db) {
  for (const std::string& domain : {name, name + "." + fqdn, address}) {
    TRY(execute(db, "DELETE FROM domain WHERE domain = ? AND did = ?",
                {Param::Text(domain), Param::Text(left.did)}));
  }
  TRY_ASSIGN(auto others, mysql::QueryValue(db, "SELECT COUNT(*) FROM domain WHERE did = ?",
                                            {Param::Text(left.did)}));
  if (others && others->text == "0") {
    TRY(execute(db, "DELETE FROM domain_attrs WHERE did = ? AND name = 'setid' AND value = ?",
                {Param::Text(left.did), Param::Text(left.did)}));
    TRY(execute(db, "DELETE FROM dispatcher WHERE setid = ? AND destination = ?",
                {Param::Text(left.did), Param::Text("sip:" + address + ":5060")}));
  }
  return {};
}

// Chooses the tenant did and stores the tenant's rows, committed, with the
// did turn taken (concurrent registrations never choose the same did). With
// `old`, the registration it replaces goes in the same transaction (after a
// copy is taken), and its DID routing rules move to the new did. `new_did`
// gets the new tenant did. Run again after a conflict, it first finishes or
// removes what its earlier attempt left.
Status storeRegistration(const std::string& name, const std::string& address,
                         const std::string& fqdn, const std::string& time,
                         const tenants::Identity& identity, mysql::Connection& db,
                         OldRegistration* old = nullptr, int64_t* new_did = nullptr) {
  TRY_ASSIGN(const std::string before, registeredDid(name, db));
  return withToolTables(db, [&](int attempt) -> Status {
    TRY_ASSIGN(auto tx, mysql::Transaction::Begin(db));
    TRY(takeDidTurn(db));
    std::optional<Leftover> earlier;
    if (attempt > 1) {
      TRY_ASSIGN(earlier, earlierAttempt(name, address, fqdn, before, db));
      if (earlier && earlier->complete) {
        TRY(tx.Commit());
        if (new_did) {
          TRY_ASSIGN(*new_did, mysql::AsInt(mysql::Value{.text = earlier->did}));
        }
        return {};
      }
      if (earlier) {
        TRY(removeLeftover(name, address, fqdn, *earlier, db));
      }
    }
    TRY(caseVariantFree(name, db));
    tenants::Identity known = identity;
    int64_t number = 0;
    if (old) {
      TRY(takeOut(*old, db));
      // The tenant keeps its did: the did is who it is.
      number = old->did;
      if (known == tenants::Identity{} && old->tenant && old->tenant->name == name) {
        known = old->tenant->identity;
      }
    } else {
      TRY_ASSIGN(number, tenants::GiveDid(db));
    }
    const std::string did = std::to_string(number);

    TRY_ASSIGN(auto insert_domain,
               mysql::Statement::Prepare(
                   db, "INSERT INTO domain(domain, did, last_modified) VALUES (?, ?, ?)"));
    TRY(insert_domain.Execute({Param::Text(name), Param::Text(did), Param::Text(time)}));
    if (!fqdn.empty()) {
      const std::string tenant_domain = name + "." + fqdn;
      TRY(insert_domain.Execute({Param::Text(tenant_domain), Param::Text(did), Param::Text(time)}));
    }
    TRY(insert_domain.Execute({Param::Text(address), Param::Text(did), Param::Text(time)}));
    TRY(execute(
        db,
        "INSERT INTO domain_attrs(did, name, type, value, last_modified) VALUES (?, ?, ?, ?, ?)",
        {Param::Text(did), Param::Text("setid"), Param::Int(0), Param::Text(did),
         Param::Text(time)}));
    const std::string destination = "sip:" + address + ":5060";
    const std::string description = name + " default";
    TRY(execute(
        db, "INSERT INTO dispatcher(setid, destination, priority, description) VALUES (?, ?, ?, ?)",
        {Param::Text(did), Param::Text(destination), Param::Int(1), Param::Text(description)}));
    TRY(tenants::Store({.did = number, .name = name, .identity = known, .address = address}, db));
    if (old) {
      // The tenant's rules are those whose attrs is its did as the domain
      // table holds it, as the export joins them. (Compared as a number
      // instead, an attrs that is no number would fail the whole UPDATE
      // under the server's strict mode.) Rules an earlier attempt moved
      // come along.
      TRY(execute(db, "UPDATE dialplan SET attrs = ? WHERE attrs = ? OR attrs = ?",
                  {Param::Text(did), Param::Text(old->did_text),
                   Param::Text(earlier ? earlier->did : old->did_text)}));
    }
    TRY(tx.Commit());
    if (new_did) {
      *new_did = number;
    }
    return {};
  });
}

// Puts a replaced registration back in place of the one that replaced it
// (under `did`), its DID routing rules included, in one transaction.
Status putBack(const OldRegistration& old, int64_t did, mysql::Connection& db) {
  return withToolTables(db, [&](int /*attempt*/) -> Status {
    TRY_ASSIGN(auto tx, mysql::Transaction::Begin(db));
    TRY(RemoveDidRows(db, Param::Int(did), DidRulesGo::kNone));
    std::vector<Param> params;
    for (size_t t = 0; t < std::size(kRegistrationTables); ++t) {
      TRY_ASSIGN(auto insert, mysql::Statement::Prepare(db, kRegistrationTables[t].insert));
      for (const auto& row : old.rows[t]) {
        params.clear();
        for (const auto& value : row) {
          params.push_back(value ? Param::Text(*value) : Param::Null());
        }
        TRY(insert.Execute(params));
      }
    }
    TRY(execute(db, "UPDATE dialplan SET attrs = ? WHERE attrs = ?",
                {Param::Text(old.did_text), Param::Text(std::to_string(did))}));
    TRY(tenants::Remove(did, db));
    if (old.tenant) {
      TRY(tenants::Store(*old.tenant, db));
    }
    return tx.Commit();
  });
}

}  // namespace

Status TenantNameFree(const std::string& name, mysql::Connection& db,
                      const std::string& renamed_from) {
  TRY_ASSIGN(auto tenant, tenants::ByFoldedName(name, db));
  TRY_ASSIGN(auto row, mysql::QueryValue(db, "SELECT domain FROM domain WHERE domain = ?",
                                         {Param::Text(name)}));
  for (const std::string& held :
       {tenant ? tenant->name : std::string(), row && !row->null ? row->text : std::string()}) {
    if (!held.empty() && held != name && held != renamed_from) {
      return failf(tenants::kCaseVariantFormat, name, held);
    }
  }
  return {};
}

Status NoRecordsOf(const std::string& name, const std::string& fqdn, mysql::Connection& db) {
  TRY_ASSIGN(auto recorded, tenants::ByName(name, db));
  if (recorded) {
    return failf("{} has records of its own (did {}): remove them first (check --fix --prune)",
                 name, recorded->did);
  }
  for (const std::string& domain : {name, name + "." + fqdn}) {
    TRY_ASSIGN(auto row, DidOfDomain(db, domain));
    if (row && !row->null) {
      return failf("{} has records of its own (did {}): remove them first (check --fix --prune)",
                   name, row->text);
    }
  }
  return {};
}

Status KamalioCreate(const std::string& name, const std::string& address, const std::string& fqdn,
                     mysql::Connection& db, const tenants::Identity& identity) {
  const std::string time = RegistrationTime();
  TRY(audit::NoteIfDone(storeRegistration(name, address, fqdn, time, identity, db),
                        "Kamailio rows of " + name + " written"));
  auto reloaded = kamailioReload(db, DidRules::kUnchanged);
  if (reloaded) {
    return {};
  }
  std::string message = "kamailio reload failed: " + reloaded.error().message;
  if (auto removed = KamailioRemove(name, db); !removed) {
    message = fmt::format("\n{}\nkamailio-remove failed: {}", message, removed.error().message);
  }
  return fail(std::move(message));
}

Status KamailioReplace(const std::string& name, const std::string& address, const std::string& fqdn,
                       mysql::Connection& db, const tenants::Identity& identity) {
  OldRegistration old;
  // The tenant row says which did is the tenant's, also when its name row
  // is gone.
  TRY_ASSIGN(auto recorded, tenants::ByName(name, db));
  if (recorded) {
    old.did = recorded->did;
    old.did_text = std::to_string(recorded->did);
  } else {
    auto row = DidOfDomain(db, name);
    auto did = row && *row ? mysql::AsInt(**row) : std::unexpected(Error{});
    if (!did) {
      // Not registered, or not readably so: nothing to replace.
      return KamalioCreate(name, address, fqdn, db, identity);
    }
    old.did = *did;
    old.did_text = (*row)->text;
  }

  const std::string time = RegistrationTime();
  int64_t new_did = 0;
  TRY(storeRegistration(name, address, fqdn, time, identity, db, &old, &new_did));
  audit::NoteChange(fmt::format("Kamailio rows of {} written under did {} (were under did {})",
                                name, new_did, old.did_text));
  // The old registration went in the transaction that stored the new one,
  // so one reload carries both; the tenant's DID rules were moved to the
  // new did.
  auto reloaded = kamailioReload(db, DidRules::kChanged);
  if (reloaded) {
    return {};
  }
  std::string message = "kamailio reload failed: " + reloaded.error().message;
  auto restored = putBack(old, new_did, db);
  if (restored) {
    restored = kamailioReload(db, DidRules::kChanged);
  }
  if (!restored) {
    message = fmt::format("\n{}\nkamailio-remove failed: {}", message, restored.error().message);
  }
  return fail(std::move(message));
}

namespace {

// The tenant did of the rows of `name` (its container-name row, else its
// tenant domain's); "" when it has neither.
Result<std::string> tenantDid(const std::string& name, const std::string& fqdn,
                              mysql::Connection& db) {
  TRY_ASSIGN(auto recorded, tenants::ByName(name, db));
  if (recorded) {
    return std::to_string(recorded->did);
  }
  for (const std::string& domain : {name, name + "." + fqdn}) {
    TRY_ASSIGN(auto row, DidOfDomain(db, domain));
    if (row && !row->null && !row->text.empty()) {
      // A row of the name under another tenant's did is an alias of the
      // operator's there, and that did stays where it is.
      if (auto number = didNumber(row->text)) {
        TRY_ASSIGN(auto owner, tenants::ByDid(*number, db));
        if (owner) {
          return failf("domain row {} is under did {}, tenant {}'s: they are not changed", domain,
                       row->text, owner->name);
        }
      }
      return row->text;
    }
    if (fqdn.empty()) {
      break;
    }
  }
  return std::string();
}

// Puts the tenant's own row `domain` under `did`: moved there from another
// did, or inserted.
Status ownRow(const std::string& domain, const std::string& did, const std::string& time,
              mysql::Connection& db) {
  TRY_ASSIGN(auto row, DidOfDomain(db, domain));
  if (!row) {
    return execute(db, "INSERT INTO domain(domain, did, last_modified) VALUES (?, ?, ?)",
                   {Param::Text(domain), Param::Text(did), Param::Text(time)});
  }
  if (row->null || row->text != did) {
    return execute(db, "UPDATE domain SET did = ?, last_modified = ? WHERE domain = ?",
                   {Param::Text(did), Param::Text(time), Param::Text(domain)});
  }
  return {};
}

Status readdressRows(const std::string& name, const std::string& address, const std::string& fqdn,
                     const std::string& did, const tenants::Identity& identity,
                     mysql::Connection& db) {
  return withToolTables(db, [&](int /*attempt*/) -> Status {
    const std::string time = RegistrationTime();
    TRY_ASSIGN(auto tx, mysql::Transaction::Begin(db));
    // The address may be in no other did's rows: those are another tenant's
    // (or what is left of one), and theirs to give up.
    TRY_ASSIGN(auto holder, DidOfDomain(db, address, DomainMatch::kAsKamailio));
    if (holder && (holder->null || holder->text != did)) {
      TRY_ASSIGN(
          auto owner,
          mysql::QueryValue(db,
                            "SELECT domain FROM domain WHERE did = ? AND domain <> ? ORDER "
                            "BY id",
                            {Param::Text(holder->null ? "" : holder->text), Param::Text(address)}));
      return failf("address {} is in the records of did {}{}; they are not changed", address,
                   holder->null ? "NULL" : holder->text,
                   owner ? fmt::format(" ({})", owner->text) : "");
    }
    TRY(ownRow(name, did, time, db));
    if (!fqdn.empty()) {
      TRY(ownRow(name + "." + fqdn, did, time, db));
    }
    // Address rows: the one address, no other.
    TRY_ASSIGN(auto domains,
               selectRows(db, "SELECT id, domain FROM domain WHERE did = ? ORDER BY id",
                          {Param::Text(did)}));
    std::vector<std::string> old_addresses;
    for (const auto& row : domains) {
      if (row[1] && IPv4Val(*row[1]) && *row[1] != address) {
        old_addresses.push_back(*row[1]);
        TRY(execute(db, "DELETE FROM domain WHERE id = ?", {Param::Text(row[0].value_or(""))}));
      }
    }
    if (!holder) {
      TRY(execute(db, "INSERT INTO domain(domain, did, last_modified) VALUES (?, ?, ?)",
                  {Param::Text(address), Param::Text(did), Param::Text(time)}));
    }
    // The setid attribute names the did; a wrong one is corrected in place.
    TRY_ASSIGN(auto setids,
               selectRows(db,
                          "SELECT id, value FROM domain_attrs WHERE did = ? AND name = 'setid' "
                          "ORDER BY id",
                          {Param::Text(did)}));
    if (setids.empty()) {
      TRY(execute(
          db,
          "INSERT INTO domain_attrs(did, name, type, value, last_modified) VALUES (?, ?, ?, ?, ?)",
          {Param::Text(did), Param::Text("setid"), Param::Int(0), Param::Text(did),
           Param::Text(time)}));
    } else if (std::none_of(setids.begin(), setids.end(),
                            [&](const auto& row) { return row[1] == did; })) {
      TRY(execute(db, "UPDATE domain_attrs SET value = ?, last_modified = ? WHERE id = ?",
                  {Param::Text(did), Param::Text(time), Param::Text(setids[0][0].value_or(""))}));
    }
    // Destinations of the tenant's old addresses name the new one; the rest
    // of each row stays.
    const std::string destination = "sip:" + address + ":5060";
    TRY_ASSIGN(auto destinations,
               selectRows(db, "SELECT id, destination FROM dispatcher WHERE setid = ? ORDER BY id",
                          {Param::Text(did)}));
    bool pointed = false;
    for (const auto& row : destinations) {
      const std::string at = DestinationAddress(row[1].value_or(""));
      if (at == address) {
        pointed = true;
      } else if (!at.empty() &&
                 (destinations.size() == 1 || std::find(old_addresses.begin(), old_addresses.end(),
                                                        at) != old_addresses.end())) {
        TRY(execute(db, "UPDATE dispatcher SET destination = ? WHERE id = ?",
                    {Param::Text(destination), Param::Text(row[0].value_or(""))}));
        pointed = true;
      }
    }
    if (!pointed) {
      TRY(execute(
          db,
          "INSERT INTO dispatcher(setid, destination, priority, description) VALUES (?, ?, ?, ?)",
          {Param::Text(did), Param::Text(destination), Param::Int(1),
           Param::Text(name + " default")}));
    }
    if (auto number = didNumber(did)) {
      TRY_ASSIGN(auto recorded, tenants::ByDid(*number, db));
      tenants::Tenant tenant{
          .did = *number, .name = name, .identity = identity, .address = address};
      if (identity == tenants::Identity{} && recorded) {
        tenant.identity = recorded->identity;
      }
      TRY(tenants::Store(tenant, db));
    }
    return tx.Commit();
  });
}

}  // namespace

Status KamailioReaddress(const std::string& name, const std::string& address,
                         const std::string& fqdn, mysql::Connection& db,
                         const tenants::Identity& identity) {
  TRY(caseVariantFree(name, db));
  TRY_ASSIGN(const std::string did, tenantDid(name, fqdn, db));
  if (did.empty()) {
    return KamalioCreate(name, address, fqdn, db, identity);
  }
  TRY(audit::NoteIfDone(readdressRows(name, address, fqdn, did, identity, db),
                        "Kamailio rows of " + name + " given its address"));
  if (auto reloaded = kamailioReload(db, DidRules::kUnchanged); !reloaded) {
    return failf("kamailio reload failed: {}", reloaded.error().message);
  }
  return {};
}

namespace {

Status RemoveTenantDidRows(const std::string& did, mysql::Connection& db) {
  return withToolTables(db, [&](int /*attempt*/) -> Status {
    TRY_ASSIGN(auto tx, mysql::Transaction::Begin(db));
    TRY(RemoveDidRows(db, Param::Text(did), DidRulesGo::kRoutingOnly));
    if (auto number = didNumber(did)) {
      TRY(tenants::Remove(*number, db));
    }
    return tx.Commit();
  });
}

}  // namespace

Status RemoveTenantDid(const std::string& did, mysql::Connection& db) {
  return audit::NoteIfDone(RemoveTenantDidRows(did, db),
                           "Kamailio rows of did " + did + " removed");
}

namespace {

// KamailioRemove's work; a name without records changes nothing and is
// `unregistered`'s to judge.
Status removeRegistered(const std::string& name, mysql::Connection& db,
                        const std::function<Status()>& unregistered) {
  TRY_ASSIGN(auto row, DidOfDomain(db, name));
  TRY_ASSIGN(auto recorded, tenants::ByName(name, db));
  if (!row && !recorded) {
    return unregistered();
  }
  // The tenant row says which did is the tenant's; the name row only on a
  // host from before the tenant table.
  int64_t did = 0;
  if (recorded) {
    did = recorded->did;
  } else {
    TRY_ASSIGN(did, mysql::AsInt(*row));
  }
  TRY(withToolTables(db, [&](int /*attempt*/) -> Status {
    TRY_ASSIGN(auto tx, mysql::Transaction::Begin(db));
    TRY(RemoveDidRows(db, Param::Int(did), DidRulesGo::kAll));
    TRY(tenants::Remove(did, db));
    return tx.Commit();
  }));
  audit::NoteChange(fmt::format("Kamailio rows of {} removed (did {})", name, did));
  return kamailioReload(db, DidRules::kChanged);
}

}  // namespace

Status KamailioRemove(const std::string& name, mysql::Connection& db) {
  return removeRegistered(name, db, [&]() -> Status {
    return failf("'{}' is not configured in Kamailio database", name);
  });
}

Status KamailioRemoveIfRegistered(const std::string& name, mysql::Connection& db) {
  return removeRegistered(name, db, []() -> Status { return {}; });
}

Result<TenantRecords> ReadTenantRecords(const std::string& name, mysql::Connection& db) {
  TenantRecords records;
  TRY_ASSIGN(auto row, DidOfDomain(db, name));
  if (!row || row->null) {
    return records;
  }
  records.did = row->text;
  const Param did = Param::Text(records.did);
  TRY(forEachRow(db, "SELECT domain FROM domain WHERE did = ? ORDER BY id", {did},
                 [&](mysql::Statement& select) -> Status {
                   TRY_ASSIGN(auto domain, select.Text(0));
                   records.domains.push_back({std::string(domain)});
                   return {};
                 }));
  TRY(forEachRow(db, "SELECT name, type, value FROM domain_attrs WHERE did = ? ORDER BY id", {did},
                 [&](mysql::Statement& select) -> Status {
                   AttrRecord attr;
                   TRY_ASSIGN(auto attr_name, select.Text(0));
                   attr.name = attr_name;
                   TRY_ASSIGN(attr.type, select.Int(1));
                   TRY_ASSIGN(auto value, select.Text(2));
                   attr.value = value;
                   records.attrs.push_back(std::move(attr));
                   return {};
                 }));
  // A column that may be NULL, as an empty text.
  auto text = [](mysql::Statement& select, size_t column) -> Result<std::string> {
    if (select.IsNull(column)) {
      return std::string();
    }
    TRY_ASSIGN(auto value, select.Text(column));
    return std::string(value);
  };
  TRY(forEachRow(db,
                 "SELECT destination, priority, description, flags, attrs FROM dispatcher WHERE "
                 "setid = ? ORDER BY id",
                 {did}, [&](mysql::Statement& select) -> Status {
                   DispatcherRecord row;
                   TRY_ASSIGN(auto destination, select.Text(0));
                   row.destination = destination;
                   TRY_ASSIGN(row.priority, select.Int(1));
                   TRY_ASSIGN(row.description, text(select, 2));
                   TRY_ASSIGN(row.flags, select.Int(3));
                   TRY_ASSIGN(row.attrs, text(select, 4));
                   records.dispatcher.push_back(std::move(row));
                   return {};
                 }));
  TRY(forEachRow(db,
                 "SELECT match_exp, pr, match_op, match_len, subst_exp, repl_exp, attrs FROM "
                 "dialplan WHERE dpid = ? AND attrs = ? ORDER BY id",
                 {Param::Text(DialplanRule::kDialplanId), did},
                 [&](mysql::Statement& select) -> Status {
                   RuleRecord rule;
                   TRY_ASSIGN(rule.match_exp, text(select, 0));
                   TRY_ASSIGN(rule.pr, select.Int(1));
                   TRY_ASSIGN(rule.match_op, select.Int(2));
                   TRY_ASSIGN(rule.match_len, select.Int(3));
                   TRY_ASSIGN(rule.subst_exp, text(select, 4));
                   TRY_ASSIGN(rule.repl_exp, text(select, 5));
                   TRY_ASSIGN(rule.attrs, text(select, 6));
                   records.rules.push_back(std::move(rule));
                   return {};
                 }));
  return records;
}

Result<std::string> KamailioRestore(const std::string& name, const std::string& address,
                                    const std::string& fqdn, const TenantRecords& recorded,
                                    const std::string& recorded_name,
                                    const std::string& recorded_fqdn,
                                    const std::string& recorded_address, mysql::Connection& db,
                                    const tenants::Identity& identity) {
  const std::string time = RegistrationTime();
  std::string did;
  // Whatever is registered under the name goes first, so that an attempt
  // run again (after a conflict, or a restore run again) starts afresh.
  TRY(withToolTables(db, [&](int /*attempt*/) -> Status {
    TRY_ASSIGN(auto tx, mysql::Transaction::Begin(db));
    TRY(takeDidTurn(db));
    TRY_ASSIGN(auto existing, DidOfDomain(db, name));
    if (existing && !existing->null) {
      TRY(RemoveDidRows(db, Param::Text(existing->text), DidRulesGo::kAll));
    }
    TRY_ASSIGN(auto existing_tenant, tenants::ByName(name, db));
    if (existing_tenant) {
      TRY(tenants::Remove(existing_tenant->did, db));
    }
    TRY(caseVariantFree(name, db));
    const std::optional<int64_t> recorded_number = didNumber(recorded.did);
    bool free = recorded_number.has_value();
    if (free) {
      TRY_ASSIGN(auto holder, tenants::ByDid(*recorded_number, db));
      free = !holder;
    }
    if (free) {
      for (std::string_view sql : {"SELECT COUNT(*) FROM domain WHERE did = ?",
                                   "SELECT COUNT(*) FROM domain_attrs WHERE did = ?",
                                   "SELECT COUNT(*) FROM dispatcher WHERE setid = ?",
                                   "SELECT COUNT(*) FROM dialplan WHERE attrs = ?"}) {
        TRY_ASSIGN(auto count, mysql::QueryValue(db, sql, {Param::Text(recorded.did)}));
        if (!count || count->text != "0") {
          free = false;
          break;
        }
      }
    }
    int64_t number = 0;
    if (free) {
      // Its own did, which no tenant has had since: kept, and never given.
      number = *recorded_number;
      TRY(tenants::NoteGiven(number, db));
    } else {
      TRY_ASSIGN(number, tenants::GiveDid(db));
    }
    did = std::to_string(number);

    TRY_ASSIGN(auto insert_domain,
               mysql::Statement::Prepare(
                   db, "INSERT INTO domain(domain, did, last_modified) VALUES (?, ?, ?)"));
    auto add_domain = [&](const std::string& domain) {
      return insert_domain.Execute({Param::Text(domain), Param::Text(did), Param::Text(time)});
    };
    TRY(add_domain(name));
    if (!fqdn.empty()) {
      TRY(add_domain(name + "." + fqdn));
    }
    TRY(add_domain(address));
    // The tool's own rows are known by their shape, whatever address was
    // recorded (none, for a tenant that was stopped): its name, its tenant
    // domain and an address, which is always the tenant's own.
    const std::string old_domain = recorded_name + "." + recorded_fqdn;
    for (const auto& row : recorded.domains) {
      if (row.domain != recorded_name && row.domain != old_domain &&
          row.domain != recorded_address && !IPv4Val(row.domain)) {
        TRY(add_domain(row.domain));
      }
    }

    TRY_ASSIGN(auto insert_attr,
               mysql::Statement::Prepare(db,
                                         "INSERT INTO domain_attrs(did, name, type, value, "
                                         "last_modified) VALUES (?, ?, ?, ?, ?)"));
    TRY(insert_attr.Execute({Param::Text(did), Param::Text("setid"), Param::Int(0),
                             Param::Text(did), Param::Text(time)}));
    for (const auto& attr : recorded.attrs) {
      if (attr.name != "setid") {
        TRY(insert_attr.Execute({Param::Text(did), Param::Text(attr.name), Param::Int(attr.type),
                                 Param::Text(attr.value), Param::Text(time)}));
      }
    }

    TRY_ASSIGN(
        auto insert_destination,
        mysql::Statement::Prepare(db,
                                  "INSERT INTO dispatcher(setid, destination, flags, "
                                  "priority, attrs, description) VALUES (?, ?, ?, ?, ?, ?)"));
    TRY(insert_destination.Execute({Param::Text(did), Param::Text("sip:" + address + ":5060"),
                                    Param::Int(0), Param::Int(1), Param::Text(""),
                                    Param::Text(name + " default")}));
    // The tool's own destination: the recorded address's, or one of its
    // shape ("sip:ADDRESS:5060", described as the name's default).
    const std::string old_destination = "sip:" + recorded_address + ":5060";
    const std::string old_description = recorded_name + " default";
    auto own_destination = [&](const DispatcherRecord& row) {
      if (row.destination == old_destination) {
        return true;
      }
      const std::string_view text = row.destination;
      return row.description == old_description && text.starts_with("sip:") &&
             text.ends_with(":5060") && IPv4Val(text.substr(4, text.size() - 9));
    };
    for (const auto& row : recorded.dispatcher) {
      if (!own_destination(row)) {
        TRY(insert_destination.Execute({Param::Text(did), Param::Text(row.destination),
                                        Param::Int(row.flags), Param::Int(row.priority),
                                        Param::Text(row.attrs), Param::Text(row.description)}));
      }
    }

    // Every column as it was recorded, but the did it routes to. An empty
    // column is an empty text, never NULL.
    TRY_ASSIGN(auto insert_rule, mysql::Statement::Prepare(db, DialplanRule::InsertStatement()));
    for (const auto& rule : recorded.rules) {
      TRY(insert_rule.Execute({Param::Text(DialplanRule::kDialplanId), Param::Int(rule.pr),
                               Param::Int(rule.match_op), Param::Text(rule.match_exp),
                               Param::Int(rule.match_len), Param::Text(rule.subst_exp),
                               Param::Text(rule.repl_exp), Param::Text(did)}));
    }
    TRY(tenants::Store({.did = number, .name = name, .identity = identity, .address = address},
                       db));
    TRY(tx.Commit());
    return {};
  }));
  audit::NoteChange(fmt::format("Kamailio rows of {} written from the backup (did {})", name, did));
  if (auto reloaded = kamailioReload(db, DidRules::kChanged); !reloaded) {
    return failf("kamailio reload failed: {}", reloaded.error().message);
  }
  return did;
}

Status KamailioRename(const std::string& old_name, const std::string& new_name,
                      const std::string& fqdn, mysql::Connection& db) {
  TRY(withToolTables(db, [&](int /*attempt*/) -> Status {
    TRY_ASSIGN(auto tx, mysql::Transaction::Begin(db));
    const std::string old_domain = old_name + "." + fqdn;
    const std::string new_domain = new_name + "." + fqdn;
    TRY_ASSIGN(auto recorded, tenants::ByName(old_name, db));
    std::optional<int64_t> did;
    if (recorded) {
      did = recorded->did;
    } else {
      TRY_ASSIGN(auto row, DidOfDomain(db, old_name));
      if (row && !row->null) {
        did = didNumber(row->text);
      }
    }
    // The new name may differ in letter case from no other tenant's.
    TRY_ASSIGN(auto variant, tenants::ByFoldedName(new_name, db));
    if (variant && variant->name != new_name && variant->did != did) {
      return failf(tenants::kCaseVariantFormat, new_name, variant->name);
    }
    TRY_ASSIGN(auto update, mysql::Statement::Prepare(db,
                                                      "UPDATE domain SET domain = ? WHERE domain "
                                                      "= ? AND BINARY domain = ?"));
    TRY(update.Execute({Param::Text(new_name), Param::Text(old_name), Param::Text(old_name)}));
    TRY(update.Execute(
        {Param::Text(new_domain), Param::Text(old_domain), Param::Text(old_domain)}));
    if (did && recorded) {
      TRY(tenants::Rename(*did, new_name, db));
    }
    return tx.Commit();
  }));
  audit::NoteChange("Kamailio rows of " + old_name + " renamed to " + new_name);
  return kamailioReload(db, DidRules::kUnchanged);
}

// ---- DID routing export ----

namespace {

// Containers in the order LXD lists them, each once, with the patterns
// routed to it. A failed listing counts as no containers.
struct PatternLists {
  std::vector<std::string> names;
  std::unordered_map<std::string, size_t> index;
  std::vector<std::vector<std::string>> patterns;

  explicit PatternLists(const std::vector<std::string>& containers) {
    for (const auto& name : containers) {
      if (index.emplace(name, names.size()).second) {
        names.push_back(name);
      }
    }
    patterns.resize(names.size());
  }
  void Clear() {
    for (auto& list : patterns) {
      list.clear();
    }
  }
  // -1 when the domain names no container.
  long Find(std::string_view domain) const {
    auto it = index.find(std::string(domain));
    return it == index.end() ? -1 : static_cast<long>(it->second);
  }
};

// The DID routing rules as "SELECT dm.domain, dp.match_exp FROM dialplan AS
// dp LEFT JOIN domain AS dm ON dp.attrs = dm.did" gives them. The server runs
// that join as a nested loop over the unindexed domain.did (about 17 s for a
// million rules), so the two tables are read on their own and joined here.
// The key mirrors the columns' comparison for ASCII text: letter case and
// trailing blanks do not count (Kamailio's schema uses case-insensitive
// PAD SPACE collations). Values with other bytes make it fall back to the
// server's join. nullopt: such a value was found.
std::optional<std::string> JoinKey(std::string_view value) {
  std::string key;
  key.reserve(value.size());
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      return std::nullopt;
    }
    key += (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 'a' + 'A') : c;
  }
  while (!key.empty() && key.back() == ' ') {
    key.pop_back();
  }
  return key;
}

// What a domain row contributes to the join: the container it names (-1 for
// none), or a NULL domain.
struct DomainMatch {
  long container;
  bool null;
};

// Returns false (and nothing else) when it has to leave the join to the server.
Result<bool> collectJoinedHere(mysql::Connection& db, PatternLists& lists) {
  std::unordered_map<std::string, std::vector<DomainMatch>> by_did;
  {
    TRY_ASSIGN(auto domains, mysql::Statement::Prepare(db, "SELECT domain, did FROM domain"));
    TRY(domains.Execute());
    for (;;) {
      TRY_ASSIGN(auto row, domains.Next());
      if (!row) {
        break;
      }
      if (domains.IsNull(1)) {
        continue;  // NULL equals nothing
      }
      auto key = JoinKey(*domains.Text(1));
      if (!key) {
        return false;
      }
      DomainMatch match{-1, domains.IsNull(0)};
      if (!match.null) {
        match.container = lists.Find(*domains.Text(0));
      }
      by_did[*key].push_back(match);
    }
  }

  TRY_ASSIGN(auto rules, mysql::Statement::Prepare(db, "SELECT attrs, match_exp FROM dialplan"));
  TRY(rules.Execute());
  static const std::vector<DomainMatch> kNoDomain{{-1, true}};  // the LEFT JOIN's NULL row
  for (;;) {
    TRY_ASSIGN(auto row, rules.Next());
    if (!row) {
      break;
    }
    const std::vector<DomainMatch>* matches = &kNoDomain;
    if (!rules.IsNull(0)) {
      auto key = JoinKey(*rules.Text(0));
      if (!key) {
        rules.Reset();
        return false;
      }
      if (auto it = by_did.find(*key); it != by_did.end()) {
        matches = &it->second;
      }
    }
    for (const DomainMatch& match : *matches) {
      if (match.null) {
        return std::unexpected(mysql::NullTextError(0, "domain"));
      }
      TRY_ASSIGN(auto pattern, rules.Text(1));
      if (match.container >= 0) {
        lists.patterns[match.container].emplace_back(pattern);
      }
    }
  }
  return true;
}

// The same rules from the server's join, row by row.
Status collectJoinedByServer(mysql::Connection& db, PatternLists& lists) {
  TRY_ASSIGN(auto rules,
             mysql::Statement::Prepare(db,
                                       "SELECT dm.domain, dp.match_exp FROM dialplan AS dp LEFT "
                                       "JOIN domain AS dm ON dp.attrs = dm.did"));
  TRY(rules.Execute());
  for (;;) {
    TRY_ASSIGN(auto row, rules.Next());
    if (!row) {
      return {};
    }
    TRY_ASSIGN(auto domain, rules.Text(0));
    TRY_ASSIGN(auto pattern, rules.Text(1));
    if (long container = lists.Find(domain); container >= 0) {
      lists.patterns[container].emplace_back(pattern);
    }
  }
}

// Where the export goes. A regular file (or a new one) is written under a
// temporary name beside it and renamed over it only when everything has been
// written, so a failed export leaves the operator's previous file alone.
// Anything else (standard output, a device, a FIFO) is written directly.
class ExportTarget {
 public:
  static Result<ExportTarget> Open(const std::string& file_name) {
    ExportTarget target;
    if (file_name.empty()) {
      target.fd_ = STDOUT_FILENO;
      target.report_writes_ = false;  // as for any output on standard output
      return target;
    }
    target.name_ = file_name;
    // Through a symbolic link, as open(2) would write.
    const std::string path = FollowLinks(file_name);
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
      return OpenInPlace(std::move(target), path);
    }
    // Fail the way opening the file itself would, before anything is done.
    if (exists) {
      UniqueFd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
      if (!probe) {
        return std::unexpected(PathError("open", file_name, errno));
      }
    } else if (::access(DirectoryOf(path).c_str(), W_OK | X_OK) != 0) {
      return std::unexpected(PathError("open", file_name, errno));
    }
    auto file = AtomicFile::Create(path, {});
    if (!file) {
      if (exists) {
        return OpenInPlace(std::move(target), path);  // no room for a second file beside it
      }
      return std::unexpected(file.error());
    }
    target.fd_ = file->fd();
    target.file_.emplace(std::move(*file));
    return target;
  }

  Status Write(std::string_view data) {
    if (std::exchange(truncate_, false)) {
      struct stat st {};
      if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) {
        return std::unexpected(PathError("truncate", name_, errno));
      }
    }
    auto written = WriteAll(fd_, data, name_.empty() ? "/dev/stdout" : name_);
    if (!written && report_writes_) {
      return written;
    }
    return {};
  }

  // Moves the finished file into place.
  Status Finish() { return file_ ? file_->Commit() : Status{}; }

 private:
  ExportTarget() = default;

  // Emptied only when the export is ready to be written, so that a failing
  // query leaves it alone.
  static Result<ExportTarget> OpenInPlace(ExportTarget target, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      return std::unexpected(PathError("open", target.name_, errno));
    }
    target.owned_.reset(fd);
    target.fd_ = fd;
    target.truncate_ = true;
    return target;
  }

  std::string name_;  // as the operator gave it, for messages
  int fd_ = -1;
  bool report_writes_ = true;
  bool truncate_ = false;
  UniqueFd owned_;
  std::optional<AtomicFile> file_;  // a regular file, replaced whole
};

}  // namespace

Status DidExport(const std::string& file_name, const ContainerLister& list_containers) {
  TRY_ASSIGN(auto target, ExportTarget::Open(file_name));
  TRY_ASSIGN(auto db, OpenDB());
  TRY_ASSIGN(const auto containers, list_containers());
  PatternLists lists(containers);

  TRY_ASSIGN(auto joined_here, collectJoinedHere(db, lists));
  if (!joined_here) {
    lists.Clear();
    TRY(collectJoinedByServer(db, lists));
  }

  // Written in pieces so that the text never sits in memory twice.
  constexpr size_t kChunk = 1 << 20;
  fmt::memory_buffer out;
  out.append(kExportHeader);
  for (size_t i = 0; i < lists.names.size(); ++i) {
    for (const std::string& pattern : lists.patterns[i]) {
      csv::AppendRecord(out, {lists.names[i], pattern});
      if (out.size() >= kChunk) {
        TRY(target.Write(std::string_view(out.data(), out.size())));
        out.clear();
      }
    }
  }
  TRY(target.Write(std::string_view(out.data(), out.size())));
  return target.Finish();
}

// ---- DID routing import ----

namespace {

// Counts the bytes read through it, so that an input of no bytes at all can
// be told from one of empty lines.
class CountingSource final : public csv::Source {
 public:
  explicit CountingSource(csv::Source& source) : source_(source) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    auto read = source_.Read(buffer, size);
    if (read) {
      bytes_ += *read;
    }
    return read;
  }
  size_t bytes() const { return bytes_; }

 private:
  csv::Source& source_;
  size_t bytes_ = 0;
};

// A record's tenant and pattern, trimmed, when both pass their rules.
struct Rule {
  std::string_view tenant;
  std::string_view pattern;
};
std::optional<Rule> ParseRule(const std::vector<std::string>& fields) {
  if (fields.size() < 2) {
    return std::nullopt;
  }
  Rule rule{csv::TrimSpace(fields[0]), csv::TrimSpace(fields[1])};
  if (!ContainerNameVal(rule.tenant) || !DIDPatternVal(rule.pattern)) {
    return std::nullopt;
  }
  return rule;
}

// Each container name mapped to its tenant did, "" when it has no domain row
// (a container that is not registered).
Result<std::unordered_map<std::string, std::string>> tenantMap(
    mysql::Connection& db, const std::vector<std::string>& containers) {
  std::unordered_map<std::string, std::string> tenants;
  for (const auto& name : containers) {
    tenants.emplace(name, "");
  }
  TRY_ASSIGN(auto domains, mysql::Statement::Prepare(db, "SELECT domain, did FROM domain"));
  TRY(domains.Execute());
  for (;;) {
    TRY_ASSIGN(auto row, domains.Next());
    if (!row) {
      return tenants;
    }
    TRY_ASSIGN(auto domain, domains.Text(0));
    TRY_ASSIGN(auto did, domains.Text(1));
    if (auto it = tenants.find(std::string(domain)); it != tenants.end()) {
      it->second = did;
    }
  }
}

// A long import's progress on a terminal: the rows read so far, at most
// once a second, and how many there were once all are read.
void ShowRowsRead(ProgressLine& line, int rows, bool all_read) {
  auto text = [&] { return fmt::format("I: importing DID rules: {} rows read", rows); };
  if (all_read) {
    line.Finish(text);
  } else {
    line.Update(text);
  }
}

}  // namespace

std::string DialplanRule::InsertStatement(std::string_view table) {
  return fmt::format("INSERT INTO {}({}) VALUES({})", table, fmt::join(kColumns, ", "),
                     fmt::join(std::vector<std::string_view>(kColumns.size(), "?"), ", "));
}

namespace {

// A dry run writes the rules where the import writes them, as the import
// does, but into a copy of the table that lives as long as the run's
// session and that nobody else sees (a temporary table is the session's
// own, and a cluster does not replicate it): the server refuses a rule
// there as it would refuse it in the table.
constexpr std::string_view kDryRunTable = "zarn_did_dry_run";

// The rules of `table` (every column the import writes) into `changes`.
Status ReadRules(mysql::Connection& db, std::string_view table,
                 void (DidRuleChanges::*into)(std::span<const std::string_view>),
                 DidRuleChanges& changes) {
  TRY_ASSIGN(auto rules, mysql::Statement::Prepare(
                             db, fmt::format("SELECT {} FROM {}",
                                             fmt::join(DialplanRule::kColumns, ", "), table)));
  TRY(rules.Execute());
  std::array<std::string_view, DialplanRule::kColumns.size()> values;
  for (;;) {
    TRY_ASSIGN(auto row, rules.Next());
    if (!row) {
      return {};
    }
    for (size_t i = 0; i < values.size(); ++i) {
      TRY_ASSIGN(values[i], rules.Text(i));
    }
    (changes.*into)(values);
  }
}

// A dry run's start, instead of the tenants' locks: the tenants and their
// rules read as one snapshot, and the copy of the table made.
Status BeginDryRun(mysql::Connection& db, std::optional<mysql::Transaction>& snapshot) {
  TRY_ASSIGN(auto begun, mysql::Transaction::BeginSnapshotWithScratch(db));
  snapshot.emplace(std::move(begun));
  return db.Exec(fmt::format("CREATE TEMPORARY TABLE {} LIKE dialplan", kDryRunTable));
}

// A dry run's end: what the import would change, printed; the snapshot and
// the copy go with the run's session.
Status EndDryRun(mysql::Connection& db,
                 const std::unordered_map<std::string, std::string>& tenants) {
  DidRuleChanges changes;
  TRY(ReadRules(db, "dialplan", &DidRuleChanges::Current, changes));
  TRY(ReadRules(db, kDryRunTable, &DidRuleChanges::Imported, changes));
  std::map<std::string, std::string> names;  // a did's tenant: the first name of it
  for (const auto& [name, did] : tenants) {
    if (!did.empty() && (!names.contains(did) || name < names[did])) {
      names[did] = name;
    }
  }
  Sys().Print(RenderDidRuleCounts(changes.Counts(names)));
  return {};
}

DidImportResult ImportRules(csv::Source& input, const ContainerLister& list_containers,
                            const TenantLocker& lock_tenants, bool dry_run) {
  auto db = OpenDB();
  if (!db) {
    return {{}, std::unexpected(db.error())};
  }
  // A failed listing counts as no containers: every rule is then refused.
  auto listed = list_containers();
  const std::vector<std::string> containers =
      listed ? std::move(*listed) : std::vector<std::string>{};
  auto tenants = tenantMap(*db, containers);
  if (!tenants) {
    return {{}, std::unexpected(tenants.error())};
  }
  // The rules may name any registered tenant: none of them changes while
  // its rules are replaced (a new tenant is no registered one, so a launch
  // goes on meanwhile).
  std::vector<std::string> registered;
  for (const auto& [name, did] : *tenants) {
    if (!did.empty()) {
      registered.push_back(name);
    }
  }
  std::optional<mysql::Transaction> snapshot;
  if (auto locked = dry_run ? BeginDryRun(*db, snapshot) : lock_tenants(std::move(registered));
      !locked) {
    return {{}, std::unexpected(locked.error())};
  }
  tenants = tenantMap(*db, containers);  // afresh, under the locks (or in the snapshot)
  if (!tenants) {
    return {{}, std::unexpected(tenants.error())};
  }
  CountingSource counted(input);
  csv::Reader reader(counted, {.trim_leading_space = true, .fields_per_record = 0});

  // The import replaces the whole table, so an input that cannot be meant
  // as the new table is refused before anything changes: no bytes at all
  // (standard input from /dev/null), or a first record that is itself a
  // rule (a file without its header, whose first rule would be skipped).
  // Only a header with no rules after it empties the table.
  std::vector<std::string> fields;
  auto header = reader.Next(fields);
  if (!header) {
    return {{}, std::unexpected(header.error())};
  }
  if (!*header && counted.bytes() == 0) {
    return {{}, fail(std::string(kEmptyInputMessage))};
  }
  if (*header) {
    if (auto rule = ParseRule(fields); rule && tenants->contains(std::string(rule->tenant))) {
      return {{}, failf(kNoHeaderFormat, rule->tenant, rule->pattern)};
    }
  }

  // What Kamailio serves the rules from (a CREATE would commit the
  // import's transaction: before it).
  if (auto structures = dry_run ? Status{} : EnsureDidStructures(*db); !structures) {
    return {{}, failf("cannot create the DID routing structures: {}", structures.error().message)};
  }
  auto tx =
      dry_run ? Result<mysql::Transaction>(std::move(*snapshot)) : mysql::Transaction::Begin(*db);
  if (!tx) {
    return {{}, std::unexpected(tx.error())};
  }
  auto insert = mysql::Statement::Prepare(
      *db, DialplanRule::InsertStatement(dry_run ? kDryRunTable : "dialplan"));
  if (!insert) {
    return {{}, std::unexpected(insert.error())};
  }
  if (auto deleted = dry_run ? Status{} : db->Exec("DELETE FROM dialplan"); !deleted) {
    return {{}, deleted};
  }

  // From here every way out but the commit rolls back (tx), so the table
  // stays as it was.
  mysql::BulkInserter inserter(*insert, DialplanRule::kColumns.size(), kImportBatch);
  auto insertFailure = [&](const Error& error) -> DidImportResult {
    return {{},
            failf("failed to insert row {}. Error: {}", inserter.failed_number(), error.message)};
  };
  std::vector<std::string> bad_rows;
  int record = 1;  // the header
  ProgressLine progress = LongWorkProgress();
  while (*header) {
    auto next = reader.Next(fields);
    if (!next) {
      // Rows read before the broken record would have failed first.
      if (auto flushed = inserter.Flush(); !flushed) {
        return insertFailure(flushed.error());
      }
      return {{}, std::unexpected(next.error())};
    }
    if (!*next) {
      break;
    }
    ++record;
    ShowRowsRead(progress, record - 1, /*all_read=*/false);
    auto rule = ParseRule(fields);
    auto it = rule ? tenants->find(std::string(rule->tenant)) : tenants->end();
    // A container without a registration has no tenant did: its rule would
    // route nowhere and make every later export fail.
    if (it == tenants->end() || it->second.empty()) {
      bad_rows.push_back(std::to_string(record));
      continue;
    }
    const DialplanRule row{.pattern = rule->pattern, .did = it->second};
    if (auto added = inserter.Add(row.Values(), record); !added) {
      return insertFailure(added.error());
    }
  }
  ShowRowsRead(progress, record - 1, /*all_read=*/true);
  if (auto flushed = inserter.Flush(); !flushed) {
    return insertFailure(flushed.error());
  }
  if (!bad_rows.empty()) {
    return {std::move(bad_rows), fail(std::string(kBadRowsMessage))};
  }
  if (dry_run) {
    return {{}, EndDryRun(*db, *tenants)};
  }
  if (auto committed = tx->Commit(); !committed) {
    return {{}, committed};
  }
  audit::NoteChange(fmt::format("DID rules replaced: {} rules", inserter.inserted()));
  Sys().Print(fmt::format("Imported {} records\n", inserter.inserted()));
  return {{}, kamailioReload(*db, DidRules::kChanged)};
}

}  // namespace

DidImportResult DidImport(csv::Source& input, const ContainerLister& list_containers,
                          const TenantLocker& lock_tenants) {
  return ImportRules(input, list_containers, lock_tenants, /*dry_run=*/false);
}

DidImportResult DidImportDryRun(csv::Source& input, const ContainerLister& list_containers) {
  return ImportRules(input, list_containers, {}, /*dry_run=*/true);
}

}  // namespace zarn
