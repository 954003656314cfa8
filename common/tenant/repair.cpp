#include "common/tenant/repair.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/apache.h"
#include "common/container.h"
#include "common/fronts/fronts.h"
#include "common/host/db.h"
#include "common/host/rules.h"
#include "common/host/run_state.h"
#include "common/host/settings.h"
#include "common/host/system.h"
#include "common/kamailio/did_routing.h"
#include "common/kamalioFunc.h"
#include "common/lxd/tenant_nic.h"
#include "common/pbx.h"
#include "common/tenant/tenant_rename.h"
#include "common/util/mysql.h"

namespace zarn {
namespace {

using drift::Service;
using drift::TenantStatus;

// The services with findings of one tenant: this front's, and those of
// another front (its Kamailio or Apache).
struct Broken {
  std::set<Service> here;
  std::set<Service> elsewhere;
  bool empty() const { return here.empty() && elsewhere.empty(); }
};

// The services with findings, by tenant ("-": the host).
std::map<std::string, Broken> ServicesByTenant(const drift::Report& report) {
  std::map<std::string, Broken> services;
  for (const auto& finding : report.findings) {
    Broken& broken = services[finding.tenant];
    (finding.front.empty() ? broken.here : broken.elsewhere).insert(finding.service);
  }
  return services;
}

// A picture read afresh: what the repair of one tenant acts on. Kamailio's
// dumps are left out (a repair reloads whenever the check saw Kamailio
// differ), and only the named containers' files are read.
struct Picture {
  std::unique_ptr<inventory::Snapshot> snapshot;  // the report points into it
  drift::Report report;
  std::map<std::string, Broken> services;

  const drift::Tenant* Find(const std::string& name) const {
    auto it = std::find_if(report.tenants.begin(), report.tenants.end(),
                           [&](const drift::Tenant& t) { return t.name == name; });
    return it == report.tenants.end() ? nullptr : &*it;
  }
  const Broken& Services(const std::string& name) const {
    static const Broken kNone;
    auto it = services.find(name);
    return it == services.end() ? kNone : it->second;
  }
};

// `named` empty: every tenant, with what belongs to none. This front's
// services only: the other fronts are made what this one is.
Result<Picture> ReadPicture(const std::vector<std::string>& named) {
  Picture picture;
  TRY_ASSIGN(auto snapshot, inventory::Gather({.loaded = false,
                                               .probe_rules = false,
                                               .files_of = named,
                                               .fronts = false,
                                               .networks = true}));
  picture.snapshot = std::make_unique<inventory::Snapshot>(std::move(snapshot));
  picture.report = drift::Compare(*picture.snapshot, named);
  picture.services = ServicesByTenant(picture.report);
  return picture;
}

// One line of a failure: its own line breaks would split it.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) {
    text.erase(text.begin());
  }
  for (size_t at; (at = text.find('\n')) != std::string::npos;) {
    text.replace(at, 1, "; ");
  }
  return text;
}

class Repairer {
 public:
  Repairer(const drift::Report& report, bool prune, RepairMode mode, mysql::Connection& db)
      : report_(report),
        prune_(prune),
        dry_run_(mode == RepairMode::kDryRun),
        db_(db),
        services_(ServicesByTenant(report)) {}

  Status Run() {
    // Removals first: an orphan may hold an address that a running tenant
    // has now.
    for (const auto& tenant : report_.tenants) {
      if (tenant.status == TenantStatus::kOrphan && services_.contains(tenant.name)) {
        Orphan(tenant);
      }
    }
    Unowned();
    for (const auto& tenant : report_.tenants) {
      if (tenant.status != TenantStatus::kOrphan && services_.contains(tenant.name)) {
        Tenant(tenant.name, tenant.renamed_from);
      }
    }
    SitesOnOtherFrontsOnly();
    Host();
    Reloads();
    if (failures_.empty()) {
      return {};
    }
    return fail(fmt::format("{}", fmt::join(failures_, "\n")));
  }

 private:
  void Failed(std::string_view what, const Error& error) {
    failures_.push_back(std::string(what) + ": " + OneLine(error.message));
  }

  // A repair: its line, then what it does, a failure being `who`'s; false
  // when it failed. A dry run prints the line and does nothing, as if it
  // had succeeded.
  bool Step(std::string_view who, std::string_view line, const std::function<Status()>& act) {
    Progress(line);
    if (dry_run_) {
      return true;
    }
    if (Status done = act(); !done) {
      Failed(who, done.error());
      return false;
    }
    return true;
  }

  // `work` under the lock of `names`, a failure to take it being `who`'s.
  // A dry run takes no lock (a lock marks the run at work for the others,
  // and its release tells the other fronts what changed): its reads afresh
  // are those the repair makes under the lock, as they are now.
  void Locked(std::string_view who, const std::vector<std::string>& names,
              const std::function<void()>& work) {
    if (dry_run_) {
      work();
      return;
    }
    auto lock = TenantLock::Acquire(names);
    if (!lock) {
      return Failed(who, lock.error());
    }
    HoldingTenantLock(std::move(*lock), work);
  }

  // What the other fronts are told when the lock goes: nothing in a dry run.
  void Tell(const std::function<void()>& note) const {
    if (!dry_run_) {
      note();
    }
  }

  void Orphan(const drift::Tenant& tenant) {
    const std::string& name = tenant.name;
    if (!tenant.renamed_to.empty()) {
      return;  // its container's repair finishes the rename
    }
    if (!prune_) {
      Progress(fmt::format("I: {}: no container; --prune removes its records", name));
      return;
    }
    Locked(name, {name}, [&] { OrphanHeld(name); });
  }

  // Under its lock.
  void OrphanHeld(const std::string& name) {
    auto picture = ReadPicture({});
    if (!picture) {
      return Failed(name, picture.error());
    }
    const drift::Tenant* now = picture->Find(name);
    if (!now || now->status != TenantStatus::kOrphan) {
      Progress(fmt::format("I: {}: it has a container now; left as it is", name));
      return;
    }
    if (!now->renamed_to.empty()) {
      Progress(fmt::format("I: {}: its records are container {}'s now; left as they are", name,
                           now->renamed_to));
      return;
    }
    if (!now->keep_reason.empty()) {
      Progress(fmt::format("I: {}: its records stay: {}", name, now->keep_reason));
      return;
    }
    if (!now->did.empty()) {
      if (!Step(name, fmt::format("I: {}: removing its Kamailio rows and DID rules", name),
                [&] { return RemoveTenantDid(now->did, db_); })) {
        return;
      }
      reload_kamailio_ = true;
    }
    if (now->site != "none") {
      Step(name, fmt::format("I: {}: removing its site", name), [&] {
        DeleteContainerVhost(name);
        return Status{};
      });
      reload_apache_ = true;
    }
  }

  // Rows and rules of dids that no tenant owns.
  void Unowned() {
    auto host = services_.find("-");
    if (host == services_.end() || !host->second.here.contains(Service::kDatabase)) {
      return;
    }
    if (!prune_) {
      Progress("I: rows or rules of a did without a tenant; --prune removes them");
      return;
    }
    auto picture = ReadPicture({});
    if (!picture) {
      return Failed("-", picture.error());
    }
    std::vector<std::string> dids;
    for (const auto& unowned : picture->report.unowned) {
      if (unowned.keep_reason.empty()) {
        dids.push_back(unowned.did);
      } else {
        Progress(fmt::format("I: did {}: its records stay: {}", unowned.did, unowned.keep_reason));
      }
    }
    if (dids.empty()) {
      return;
    }
    Progress(fmt::format("I: removing the rows and rules of did {}", fmt::join(dids, ", ")));
    for (const auto& did : dids) {
      if (dry_run_) {
        break;
      }
      if (auto removed = RemoveTenantDid(did, db_); !removed) {
        Failed("did " + did, removed.error());
      }
    }
    reload_kamailio_ = true;
  }

  void Tenant(const std::string& name, const std::string& renamed_from) {
    std::vector<std::string> names = {name};
    if (!renamed_from.empty()) {
      names.push_back(renamed_from);
    }
    Locked(name, names, [&] { TenantHeld(name, renamed_from); });
  }

  // Under its lock (and its old name's).
  void TenantHeld(const std::string& name, const std::string& renamed_from) {
    auto picture = ReadPicture({name});
    if (!picture) {
      return Failed(name, picture.error());
    }
    const drift::Tenant* now = picture->Find(name);
    if (!now || !now->container) {
      Progress(fmt::format("I: {}: its container is gone; left as it is", name));
      return;
    }
    if (!now->renamed_from.empty()) {
      if (now->renamed_from != renamed_from) {
        Progress(fmt::format("I: {}: changed meanwhile; left as it is", name));
        return;
      }
      const auto& s = *picture->snapshot;
      if (!Step(name, fmt::format("I: {}: finishing its rename from {}", name, renamed_from),
                [&] { return RenameTenantRecords(renamed_from, name, s.bridge, s.fqdn, db_); })) {
        return;
      }
      if (dry_run_) {
        return;  // what else it needs is known once its records have its name
      }
      picture = ReadPicture({name});
      if (!picture) {
        return Failed(name, picture.error());
      }
      now = picture->Find(name);
      if (!now || !now->container) {
        return;
      }
    }
    const auto& broken = picture->Services(name);
    const Broken& seen = services_[name];
    const bool reload = seen.here.contains(Service::kKamailio);
    // Other fronts are made what this one is, once this one is right: its
    // site as it is here (read afresh under the lock, and without a finding
    // of its own), Kamailio reloaded there. The lock's release sends it.
    if (seen.elsewhere.contains(Service::kApache) && !broken.here.contains(Service::kApache)) {
      Progress(fmt::format("I: {}: putting its site on the other fronts as it is here", name));
      Tell([&] {
        NoteSiteChange(name);
        NoteApacheReload();
      });
    }
    if (seen.elsewhere.contains(Service::kKamailio)) {
      Tell([] { NoteKamailioReload(); });
    }
    if (broken.empty() && !reload) {
      return;  // repaired meanwhile
    }
    const lxd::Container& container = *now->container;
    const std::string& address = container.address;
    const auto& s = *picture->snapshot;
    if (!container.stray_address.empty()) {
      Progress(fmt::format("I: {}: its address {} is outside the tenant network {}, not fixed",
                           name, container.stray_address, s.network));
      return;
    }
    if (container.state != "RUNNING" || address.empty()) {
      if (container.state == "STOPPED" && !now->nic_missing.empty()) {
        SecureStopped(name, *picture, *now);
        if (OnlyNicFindings(picture->report, name)) {
          return;
        }
      }
      Progress(fmt::format("I: {}: not running, its findings are reported, not fixed", name));
      return;
    }
    if (now->status == TenantStatus::kUnconfigured) {
      Step(name, fmt::format("I: {}: wiring it into the shared services", name),
           [&] { return ConfigContainer(name, address, IdentityOf(container)); });
      return;
    }
    RepairRunning(name, *now, s, broken.here, reload);
  }

  // A running tenant with records: each service with a finding made what
  // the tool writes (Kamailio reloaded when only what it loaded differs).
  void RepairRunning(const std::string& name, const drift::Tenant& now,
                     const inventory::Snapshot& s, const std::set<Service>& broken, bool reload) {
    const lxd::Container& container = *now.container;
    const std::string& address = container.address;
    if (broken.contains(Service::kDatabase)) {
      if (!Step(name,
                fmt::format("I: {}: registering it again in Kamailio at {}, with its DID rules",
                            name, address),
                [&] {
                  return KamailioReaddress(name, address, s.fqdn, db_, IdentityOf(container));
                })) {
        return;
      }
    } else if (reload) {
      reload_kamailio_ = true;
    }
    if (broken.contains(Service::kApache)) {
      reload_apache_ = true;
      if (!Step(name, fmt::format("I: {}: writing and enabling its site", name),
                [&] { return AddContainerVhost(name, address); })) {
        return;
      }
    }
    if (broken.contains(Service::kPbx) &&
        !Step(name, fmt::format("I: {}: pushing its PBX settings", name),
              [&] { return PBXProxyCfg("create", name, s.bridge, s.fqdn); })) {
      return;
    }
    if (broken.contains(Service::kContainer) &&
        !Step(name, fmt::format("I: {}: setting its host name", name),
              [&] { return PushHostName(name); })) {
      return;
    }
    if (!now.nic_missing.empty()) {
      SecureRunning(name, address, now.nic_missing);
    }
  }

  // Whether the tenant's findings are all of its network device.
  static bool OnlyNicFindings(const drift::Report& report, const std::string& name) {
    return std::all_of(report.findings.begin(), report.findings.end(), [&](const auto& f) {
      return f.tenant != name || f.expected.starts_with(drift::kNicFinding);
    });
  }

  // A stopped tenant's device gets everything now; the address its records
  // name is kept while nobody else holds it.
  void SecureStopped(const std::string& name, const Picture& picture, const drift::Tenant& now) {
    std::string preferred;
    for (const auto& row : picture.snapshot->domains) {
      if (!now.did.empty() && row.did == now.did && IPv4Val(row.domain)) {
        preferred = row.domain;
        break;
      }
    }
    Step(name,
         fmt::format("I: {}: pinning its network device and turning on LXD's filters and "
                     "port isolation",
                     name),
         [&]() -> Status {
           TRY_ASSIGN(const auto network, TenantNetwork());
           return tenant_nic::SecureNic(name, network, preferred);
         });
  }

  // A running tenant's device is pinned where it is and filtered, without
  // a replug; its port isolation waits for its next stop and start.
  void SecureRunning(const std::string& name, const std::string& address,
                     const std::vector<std::string>& missing) {
    const bool pin = std::find(missing.begin(), missing.end(), "ipv4.address") != missing.end();
    std::string left;  // what the device keeps, and why
    const bool done =
        Step(name,
             pin ? fmt::format("I: {}: pinning its network device to {}, its address, and "
                               "turning on LXD's filters",
                               name, address)
                 : fmt::format("I: {}: turning on LXD's filters on its network device", name),
             [&]() -> Status {
               TRY_ASSIGN(const auto network, TenantNetwork());
               TRY_ASSIGN(left, tenant_nic::SecureRunningNic(name, network, address));
               return {};
             });
    if (done && !left.empty()) {
      Progress(
          fmt::format("I: {}: its network device is left as it is: {}; stopped, check --fix "
                      "pins it to a free address",
                      name, left));
    }
  }

  // Names that only another front has anything of (a site left there):
  // removed there when nothing of them is here, read afresh under their
  // lock, and only when pruning, as a site of a name without a container
  // is here.
  void SitesOnOtherFrontsOnly() {
    for (const auto& [name, services] : services_) {
      if (name == "-" || !services.elsewhere.contains(Service::kApache) ||
          std::any_of(report_.tenants.begin(), report_.tenants.end(),
                      [&](const drift::Tenant& t) { return t.name == name; })) {
        continue;
      }
      if (!prune_) {
        Progress(fmt::format("I: {}: a site on another front only; --prune removes it", name));
        continue;
      }
      Locked(name, {name}, [&] { SiteOnOtherFrontsOnlyHeld(name); });
    }
  }

  // Under its lock.
  void SiteOnOtherFrontsOnlyHeld(const std::string& name) {
    auto picture = ReadPicture({});
    if (!picture) {
      return Failed(name, picture.error());
    }
    if (picture->Find(name)) {
      Progress(fmt::format("I: {}: it has records here now; left as it is", name));
      return;
    }
    Progress(fmt::format("I: {}: removing its site from the other fronts", name));
    Tell([&] {
      NoteSiteChange(name);
      NoteApacheReload();
    });
  }

  void Host() {
    auto host = services_.find("-");
    if (host == services_.end()) {
      return;
    }
    if (host->second.here.contains(Service::kKamailio)) {
      reload_kamailio_ = true;
    }
    const bool structures =
        std::any_of(report_.findings.begin(), report_.findings.end(), [](const drift::Finding& f) {
          return f.tenant == "-" && f.expected.starts_with(drift::kDidStructureFinding);
        });
    if (structures &&
        Step(drift::ServiceWord(Service::kDatabase), "I: creating the DID routing structures",
             [&] { return CreateDidStructures(db_); })) {
      reload_kamailio_ = true;
      Tell([] { NoteKamailioReload(); });
    }
    if (host->second.elsewhere.contains(Service::kKamailio)) {
      Tell([] { NoteKamailioReload(); });
    }
    if (host->second.elsewhere.contains(Service::kApache)) {
      Tell([] { NoteApacheReload(); });
    }
    if (host->second.here.contains(Service::kApache)) {
      if (ApacheReloadPending()) {
        reload_apache_ = true;
      }
      const bool no_default = std::any_of(
          report_.findings.begin(), report_.findings.end(), [](const drift::Finding& f) {
            return f.tenant == "-" && f.expected.starts_with("a default HTTPS site");
          });
      if (no_default) {
        Progress("I: the host has no default HTTPS site: install one (left to the operator)");
      }
    }
  }

  // On every way out: a site that changed is served only once Apache has
  // reloaded, whatever failed before.
  void Reloads() {
    if (reload_kamailio_) {
      Step(drift::ServiceWord(Service::kKamailio), "I: reloading Kamailio",
           [&] { return kamailioReload(db_, DidRules::kChanged); });
    }
    if (reload_apache_) {
      Step(drift::ServiceWord(Service::kApache), "I: reloading Apache",
           [] { return ReloadWebServer() ? Status{} : fail("failed Apache reload"); });
    }
  }

  const drift::Report& report_;
  const bool prune_;
  const bool dry_run_;
  mysql::Connection& db_;
  std::map<std::string, Broken> services_;
  bool reload_kamailio_ = false;
  bool reload_apache_ = false;
  std::vector<std::string> failures_;
};

}  // namespace

Status Repair(const inventory::Snapshot& /*snapshot*/, const drift::Report& report, bool prune,
              RepairMode mode) {
  TRY_ASSIGN(auto db, OpenDB());
  return Repairer(report, prune, mode, db).Run();
}

}  // namespace zarn
