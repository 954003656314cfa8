/*
 * Brings the shared services back in line with the containers, working from a snapshot and the
 * drift report on it. Repair groups the findings by tenant, mends what is broken for one tenant
 * after another, then turns to the findings that belong to no tenant. Reloads are only noted on
 * the way and run at the end, once for all changes. A step that returns an error ends the run
 * there, with the earlier tenants' changes kept.
 */
#include "common/repair.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/apache.h"
#include "common/common.h"
#include "common/container.h"
#include "common/kamalioFunc.h"
#include "common/pbx.h"
#include "common/system.h"
#include "common/util/mysql.h"

namespace zarn {
namespace {

using mysql::Param;

// Values go in through placeholders, never into the SQL text. The statement lives for this one
// call.
Status Execute(mysql::Connection& db, std::string_view sql, std::initializer_list<Param> params) {
  TRY_ASSIGN(auto statement, mysql::Statement::Prepare(db, sql));
  return statement.Execute(params);
}

// Makes the tenant's rows one registration that the re-registration can
// replace: its own name row under the did its tenant domain has, when the
// name row is gone; none of its rows under another did than the name's.
Status GatherRows(const inventory::Snapshot& s, const std::string& name, const std::string& address,
                  mysql::Connection& db) {
  const std::string domain = name + "." + s.fqdn;
  // Both point into the snapshot's rows, which outlive this call; null means that no such row was
  // seen.
  const std::string* name_did = nullptr;
  const std::string* domain_did = nullptr;
  for (const auto& row : s.domains) {
    if (row.domain == name) {
      name_did = &row.did;
    } else if (row.domain == domain) {
      domain_did = &row.did;
    }
  }
  TRY_ASSIGN(auto tx, mysql::Transaction::Begin(db));
  // A domain row with an empty did cannot lend one, so the name row is then not created.
  if (!name_did && domain_did && !domain_did->empty()) {
    TRY(Execute(db, "INSERT INTO domain(domain, did) VALUES (?, ?)",
                {Param::Text(name), Param::Text(*domain_did)}));
    name_did = domain_did;
  }
  // With no did to go by, nothing is deleted and the transaction commits empty. Otherwise, for
  // web01 under did 7, rows of its full domain or its address under did 8 go and those under 7
  // stay.
  if (name_did) {
    for (const std::string& other : {domain, address}) {
      TRY(Execute(db, "DELETE FROM domain WHERE domain = ? AND did <> ?",
                  {Param::Text(other), Param::Text(*name_did)}));
    }
  }
  return tx.Commit();
}

// The dids that some table holds but no tenant has: no domain row names a
// tenant under them.
std::set<std::string> UnownedDids(const inventory::Snapshot& s, const drift::Report& report) {
  // Orphans are in the report as well, so their dids count as owned here and are left to the
  // tenant loop in Repair.
  std::set<std::string> owned;
  for (const auto& tenant : report.tenants) {
    owned.insert(tenant.did);
  }
  std::set<std::string> dids;
  auto note = [&](const std::string& did) {
    if (!owned.contains(did)) {
      dids.insert(did);
    }
  };
  for (const auto& row : s.domains) {
    note(row.did);
  }
  for (const auto& row : s.attrs) {
    note(row.did);
  }
  // The did is kept under other column names here: setid in the dispatcher rows and attrs in the
  // dial plan rules.
  for (const auto& row : s.dispatcher) {
    note(row.setid);
  }
  for (const auto& [attrs, count] : s.rules) {
    note(attrs);
  }
  return dids;
}

// Clears the dids from all four tables in one transaction. Each statement has a single
// placeholder, so the same parameter fits them all.
Status PruneDids(const std::set<std::string>& dids, mysql::Connection& db) {
  TRY_ASSIGN(auto tx, mysql::Transaction::Begin(db));
  for (const auto& did : dids) {
    for (std::string_view sql :
         {"DELETE FROM domain_attrs WHERE did = ?", "DELETE FROM domain WHERE did = ?",
          "DELETE FROM dispatcher WHERE setid = ?", "DELETE FROM dialplan WHERE attrs = ?"}) {
      TRY(Execute(db, sql, {Param::Text(did)}));
    }
  }
  return tx.Commit();
}

}  // namespace

Status Repair(const inventory::Snapshot& s, const drift::Report& report, bool prune) {
  // Keyed by tenant name, with "-" for findings about the host itself. The set folds several
  // findings on one service into one repair.
  std::map<std::string, std::set<std::string>> services;
  for (const auto& finding : report.findings) {
    services[finding.tenant].insert(finding.service);
  }
  TRY_ASSIGN(auto db, OpenDB());
  bool reload_kamailio = false;
  bool reload_apache = false;

  for (const auto& tenant : report.tenants) {
    auto found = services.find(tenant.name);
    if (found == services.end()) {
      continue;
    }
    const auto& broken = found->second;
    const std::string& name = tenant.name;
    // An orphan has no container, so this branch must end before the container is dereferenced
    // below. Its rows and its site are removed independently, as either may exist without the
    // other.
    if (tenant.status == drift::TenantStatus::kOrphan) {
      if (!prune) {
        Progress(fmt::format("I: {}: no container; --prune removes its records", name));
        continue;
      }
      if (!tenant.did.empty()) {
        Progress(fmt::format("I: {}: removing its Kamailio rows and DID rules", name));
        TRY(KamailioRemove(name, db));
      }
      if (tenant.site != "none") {
        Progress(fmt::format("I: {}: removing its site", name));
        DeleteContainerVhost(name);
        reload_apache = true;
      }
      continue;
    }
    const inventory::Container& container = *tenant.container;
    const std::string& address = container.address;
    // Tested before the running state, so that a container with an address outside the network
    // gets this more exact message.
    if (!container.stray_address.empty()) {
      Progress(fmt::format("I: {}: its address {} is outside the tenant network {}, not fixed",
                           name, container.stray_address, s.network));
      continue;
    }
    // The repairs below need the container's current address or push files into it.
    if (container.state != "RUNNING" || address.empty()) {
      Progress(fmt::format("I: {}: not running, its findings are reported, not fixed", name));
      continue;
    }
    // The full wiring replaces the separate repairs, so the tenant is finished here.
    if (tenant.status == drift::TenantStatus::kUnconfigured) {
      Progress(fmt::format("I: {}: wiring it into the shared services", name));
      TRY(ConfigContainer(name, address));
      continue;
    }
    if (broken.contains("database")) {
      Progress(fmt::format("I: {}: registering it again in Kamailio at {}, with its DID rules",
                           name, address));
      // The rows are gathered under one did first, because the replacement works on a single
      // registration.
      TRY(GatherRows(s, name, address, db));
      TRY(KamailioReplace(name, address, s.fqdn, db));
    } else if (broken.contains("kamailio")) {
      // With no database finding the tenant's rows are left alone and a reload is all that is
      // asked for.
      reload_kamailio = true;
    }
    if (broken.contains("apache")) {
      Progress(fmt::format("I: {}: writing and enabling its site", name));
      TRY(AddContainerVhost(name, address));
      reload_apache = true;
    }
    if (broken.contains("pbx")) {
      Progress(fmt::format("I: {}: pushing its PBX settings", name));
      // The proxy is the host's Kamailio on the bridge, hence the bridge address and not the
      // container's.
      TRY(PBXProxyCfg("create", name, s.bridge, s.fqdn));
    }
    if (broken.contains("container")) {
      Progress(fmt::format("I: {}: setting its host name", name));
      TRY(PushHostName(name));
    }
  }

  // What belongs to no tenant.
  if (auto host = services.find("-"); host != services.end()) {
    if (host->second.contains("kamailio")) {
      reload_kamailio = true;
    }
    if (host->second.contains("database")) {
      // Worked out from the snapshot, not from the tables as the loop above has left them. The set
      // may be empty, and then nothing is deleted or reloaded for it.
      auto dids = UnownedDids(s, report);
      if (!prune) {
        Progress("I: rows or rules of a did without a tenant; --prune removes them");
      } else if (!dids.empty()) {
        Progress(fmt::format("I: removing the rows and rules of did {}", fmt::join(dids, ", ")));
        TRY(PruneDids(dids, db));
        reload_kamailio = true;
      }
    }
    if (host->second.contains("apache")) {
      Progress("I: the host has no default HTTPS site: install one (left to the operator)");
    }
  }
  // Runs after the last row change, so that one reload covers the tenants and the pruned dids. If
  // it fails, Apache is not reloaded.
  if (reload_kamailio) {
    Progress("I: reloading Kamailio");
    TRY(kamailioReload(db));
  }
  if (reload_apache) {
    Progress("I: reloading Apache");
    // This call reports failure as a bool, which is turned into an error here.
    if (!ReloadWebServer()) {
      return fail("failed Apache reload");
    }
  }
  return {};
}

}  // namespace zarn
