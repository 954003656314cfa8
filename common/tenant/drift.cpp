#include "common/tenant/drift.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/apache.h"
#include "common/host/rules.h"
#include "common/lxd/tenant_nic.h"
#include "common/pbx.h"
#include "common/util/text.h"

namespace zarn::drift {
namespace {

using inventory::Snapshot;
using lxd::Container;

constexpr std::string_view kNone = "none";

std::string Destination(const std::string& address) {
  return "sip:" + address + ":5060";
}

// The address LXD knows for a container: while it runs, its own; else the
// one LXD's DHCP server still leases to it.
std::string KnownAddress(const Container& container) {
  return container.address.empty() ? container.lease_address : container.address;
}

std::string Joined(const std::multiset<std::string>& values) {
  if (values.empty()) {
    return std::string(kNone);
  }
  return fmt::format("{}", fmt::join(values, ", "));
}

// The value of the first line "KEY..." in a text, after the key; "" when none.
std::string LineValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with(key)) {
      return std::string(TrimSpace(line.substr(key.size())));
    }
  }
  return "";
}

// The address a tenant site proxies its pages to; "" when it has none.
std::string SiteAddress(std::string_view content) {
  std::string proxy = LineValue(content, "ProxyPass               \"/\"");
  std::string_view value = proxy;
  if (!value.starts_with("\"http://") || !value.ends_with("/\"")) {
    return "";
  }
  value.remove_prefix(8);
  value.remove_suffix(2);
  return IPv4Val(value) ? std::string(value) : "";
}

// A short description of a site: its HTTPS name and where it proxies to.
std::string DescribeSite(std::string_view content) {
  std::string name = LineValue(content, "ServerName");
  std::string proxy = LineValue(content, "ProxyPass               \"/\"");
  if (proxy.empty()) {
    proxy = "no proxy";
  }
  return fmt::format("site {} -> {}", name.empty() ? "without a name" : name, proxy);
}

std::string DescribeSettings(std::string_view content) {
  return fmt::format("outboundproxy={} fromdomain={}", LineValue(content, "outboundproxy="),
                     LineValue(content, "fromdomain="));
}

// The tables indexed for the comparison.
struct Index {
  std::map<std::string, const Container*> containers;
  std::map<std::string, std::string> did_of;                              // domain -> did
  std::map<std::string, std::multiset<std::string>> domains;              // did -> domains
  std::map<std::string, std::multiset<std::string>> setids;               // did -> setid values
  std::map<std::string, std::multiset<std::string>> destinations;         // setid -> destinations
  std::map<std::string, std::multiset<std::string>> loaded_domains;       // did -> domains
  std::map<std::string, std::multiset<std::string>> loaded_destinations;  // setid -> URIs
  std::map<std::string, const inventory::Site*> sites;
  std::set<std::string> shaped;                            // tenant-shaped dids
  std::map<std::string, std::set<std::string>> addresses;  // did -> addresses its rows name
  std::map<std::string, std::string> registered;           // container -> its did
  std::map<std::string, const inventory::TenantRow*> tenant_of_did;
  std::map<std::string, const inventory::TenantRow*> tenant_named;  // by exact name

  explicit Index(const Snapshot& s) {
    for (const auto& row : s.tenant_rows) {
      tenant_of_did[row.did] = &row;
      tenant_named[row.name] = &row;
    }
    for (const auto& container : s.containers) {
      containers[container.name] = &container;
    }
    for (const auto& row : s.domains) {
      did_of[row.domain] = row.did;
      domains[row.did].insert(row.domain);
    }
    for (const auto& row : s.attrs) {
      if (row.name == "setid") {
        setids[row.did].insert(row.value);
      }
    }
    for (const auto& row : s.dispatcher) {
      destinations[row.setid].insert(row.destination);
    }
    for (const auto& row : s.loaded.domains) {
      loaded_domains[row.did].insert(row.domain);
    }
    for (const auto& row : s.loaded.dispatcher) {
      loaded_destinations[row.setid].insert(row.destination);
    }
    for (const auto& site : s.sites) {
      sites[site.name] = &site;
    }
    for (const auto& row : s.domains) {
      if (IPv4Val(row.domain)) {
        addresses[row.did].insert(row.domain);
      }
    }
    for (const auto& row : s.dispatcher) {
      if (std::string address = DestinationAddress(row.destination); !address.empty()) {
        addresses[row.setid].insert(address);
      }
    }
    for (const auto& row : s.attrs) {
      if (row.name == "setid" && row.value == row.did && !row.did.empty()) {
        shaped.insert(row.did);
      }
    }
    for (const auto& row : s.dispatcher) {
      if (row.description.ends_with(" default") && !DestinationAddress(row.destination).empty()) {
        shaped.insert(row.setid);
      }
    }
    // A container's did is the one its tenant row has. Only a did without
    // a tenant row (from before the table) is known by the name rows, and
    // a name row under another tenant's did is never a reason to take it.
    for (const auto& container : s.containers) {
      if (auto row = tenant_named.find(container.name); row != tenant_named.end()) {
        registered[container.name] = row->second->did;
        continue;
      }
      const std::string* did = Did(container.name);
      if (!did) {
        did = Did(container.name + "." + s.fqdn);
      }
      if (did && !tenant_of_did.contains(*did)) {
        registered[container.name] = *did;
      }
    }
  }

  const inventory::TenantRow* TenantOfDid(const std::string& did) const {
    auto it = tenant_of_did.find(did);
    return it == tenant_of_did.end() ? nullptr : it->second;
  }

  const std::string* Did(const std::string& domain) const {
    auto it = did_of.find(domain);
    return it == did_of.end() ? nullptr : &it->second;
  }
  template <class Map>
  static const std::multiset<std::string>& Of(const Map& map, const std::string& key) {
    static const std::multiset<std::string> kEmpty;
    auto it = map.find(key);
    return it == map.end() ? kEmpty : it->second;
  }
};

size_t Count(const std::map<std::string, size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

class Comparison {
 public:
  explicit Comparison(const Snapshot& s) : s_(s), index_(s) {}

  Report Run(const std::vector<std::string>& named) {
    std::set<std::string> names;
    for (const auto& container : s_.containers) {
      names.insert(container.name);
    }
    // A tenant without a container is known by its registration: a did
    // that has a registration's shape and that no container's records use.
    // Other names among its rows (and any name row beside a live tenant's)
    // are aliases of the operator's.
    std::set<std::string> dids;
    for (const auto& row : s_.domains) {
      if (index_.shaped.contains(row.did) && !OwnedByContainer(row.did)) {
        dids.insert(row.did);
      }
    }
    for (const auto& did : dids) {
      if (std::string name = TenantNameOfDid(did); !name.empty()) {
        names.insert(name);
      }
    }
    for (const auto& site : s_.sites) {
      names.insert(site.name);
    }
    ClassifyOrphans(names);
    std::set<std::string> wanted(named.begin(), named.end());
    for (const auto& name : names) {
      if (wanted.empty() || wanted.contains(name)) {
        OneTenant(name, wanted.contains(name));
      }
    }
    for (const auto& name : wanted) {
      if (!names.contains(name)) {
        Add(name, Service::kLxd, "container " + name, std::string(kNone));
      }
    }
    if (wanted.empty()) {
      Unowned();
    } else {
      PendingReload();  // whichever site changed, the named ones may be among them
    }
    return std::move(report_);
  }

  // The container name whose tenant domain `domain` is; "" when none.
  std::string TenantOfDomain(std::string_view domain) const {
    const std::string suffix = "." + s_.fqdn;
    if (s_.fqdn.empty() || !domain.ends_with(suffix)) {
      return "";
    }
    domain.remove_suffix(suffix.size());
    return ContainerNameVal(domain) ? std::string(domain) : "";
  }

  // The tenant whose registration `did` is: the name with both its
  // container-name row and its tenant-domain row there, else the one its
  // dispatcher row's description names, else the only name; "" when the
  // rows do not tell.
  std::string TenantNameOfDid(const std::string& did) const {
    std::set<std::string> names;
    std::vector<std::string> both;
    std::set<std::string> by_name;
    std::set<std::string> by_domain;
    for (const auto& row : Index::Of(index_.domains, did)) {
      if (ContainerNameVal(row)) {
        by_name.insert(row);
      } else if (std::string name = TenantOfDomain(row); !name.empty()) {
        by_domain.insert(name);
      }
    }
    for (const auto& name : by_name) {
      if (by_domain.contains(name)) {
        both.push_back(name);
      }
    }
    if (both.size() == 1) {
      return both.front();
    }
    names.insert(by_name.begin(), by_name.end());
    names.insert(by_domain.begin(), by_domain.end());
    for (const auto& row : s_.dispatcher) {
      constexpr std::string_view kDefault = " default";
      if (row.setid == did && row.description.ends_with(kDefault)) {
        std::string name = row.description.substr(0, row.description.size() - kDefault.size());
        if (names.contains(name)) {
          return name;
        }
      }
    }
    return names.size() == 1 ? *names.begin() : "";
  }

  bool OwnedByContainer(const std::string& did) const {
    for (const auto& [container, owned] : index_.registered) {
      if (owned == did) {
        return true;
      }
    }
    return false;
  }

  // The did of a tenant without a container: only one with a registration's
  // shape.
  const std::string* OrphanDid(const std::string& name) const {
    for (const std::string* did : {index_.Did(name), index_.Did(name + "." + s_.fqdn)}) {
      if (did && index_.shaped.contains(*did)) {
        return did;
      }
    }
    return nullptr;
  }

  // Why the records under `did` must stay although no tenant of a container
  // owns them; "" when nothing LXD lists has any part in them. `renamed`
  // gets the one container without records of its own whose address they
  // name: then they are that container's, under its name from before a
  // rename that stopped half-way.
  std::string KeepReason(const std::string& did, std::string* renamed = nullptr) const {
    if (const inventory::TenantRow* row = index_.TenantOfDid(did)) {
      // Whose they are is the tenant row's to say: the container LXD gave
      // the identity it records, whatever name or address others share.
      std::string unknown;
      for (const auto& container : s_.containers) {
        if (container.uuid.empty() && unknown.empty()) {
          unknown = container.name;
        }
        if (row->uuid.empty() || container.uuid != row->uuid) {
          continue;
        }
        if (index_.registered.contains(container.name)) {
          return fmt::format("its tenant row names container {}, which has records of its own",
                             container.name);
        }
        if (renamed) {
          *renamed = container.name;
        }
        return "";
      }
      if (!unknown.empty() && !row->uuid.empty()) {
        return fmt::format("the identity of container {} is not known: they may be its own",
                           unknown);
      }
      return "";
    }
    const auto& rows = Index::Of(index_.domains, did);
    const auto& addresses =
        index_.addresses.contains(did) ? index_.addresses.at(did) : std::set<std::string>{};
    std::vector<std::string> claimants;
    std::string unknown;
    for (const auto& container : s_.containers) {
      if (rows.contains(container.name) || rows.contains(container.name + "." + s_.fqdn)) {
        return fmt::format("its records name container {}", container.name);
      }
      if (index_.registered.contains(container.name)) {
        continue;  // a tenant with records of its own: an address it took over is no claim
      }
      const std::string known = container.member_offline ? "" : KnownAddress(container);
      if (!known.empty() && addresses.contains(known)) {
        claimants.push_back(container.name);
      } else if (known.empty() && unknown.empty()) {
        unknown = container.name;
      }
    }
    // Records from before the tenant table name no identity: an address a
    // container shares with them is no proof that they are its own (LXD's
    // DHCP server hands a deleted container's address to the next one).
    if (!claimants.empty()) {
      return fmt::format("its records name the address of containers {}",
                         fmt::join(claimants, ", "));
    }
    if (!addresses.empty() && !unknown.empty()) {
      return fmt::format(
          "container {} has no records and its address is not known: they may be its own", unknown);
    }
    return "";
  }

  // The container a site without a tenant belongs to: the one container
  // without a site of its own whose address the site proxies to (its own
  // or that of its records). A rename that stopped after the records moved
  // leaves the site under the old name.
  std::string SiteOwner(const std::string& name) const {
    auto site = index_.sites.find(name);
    if (site == index_.sites.end() || !site->second->content) {
      return "";
    }
    const std::string address = SiteAddress(*site->second->content);
    if (address.empty()) {
      return "";
    }
    std::vector<std::string> owners;
    for (const auto& container : s_.containers) {
      if (index_.sites.contains(container.name)) {
        continue;
      }
      bool named = !container.member_offline && KnownAddress(container) == address;
      if (auto did = index_.registered.find(container.name); did != index_.registered.end()) {
        const auto& addresses = index_.addresses;
        named = named ||
                (addresses.contains(did->second) && addresses.at(did->second).contains(address));
      }
      if (named) {
        owners.push_back(container.name);
      }
    }
    return owners.size() == 1 ? owners.front() : "";
  }

  // Each tenant without a container: a container's old name, kept, or
  // records nothing LXD lists has a part in.
  void ClassifyOrphans(const std::set<std::string>& names) {
    for (const auto& name : names) {
      if (index_.containers.contains(name)) {
        continue;
      }
      const std::string* did = OrphanDid(name);
      Orphan& orphan = orphans_[name];
      if (did) {
        orphan.keep_reason = KeepReason(*did, &orphan.renamed_to);
      } else {
        orphan.renamed_to = SiteOwner(name);
      }
      if (!orphan.renamed_to.empty()) {
        auto [it, fresh] = renamed_from_.try_emplace(orphan.renamed_to, name);
        if (!fresh) {
          // Two old names for one container: neither is its for sure.
          orphans_[it->second].renamed_to.clear();
          orphans_[it->second].keep_reason = "another name's records name the same container";
          orphan.renamed_to.clear();
          orphan.keep_reason = "another name's records name the same container";
        }
      }
    }
    std::erase_if(renamed_from_, [&](const auto& entry) {
      return orphans_[entry.second].renamed_to != entry.first;
    });
  }

 private:
  struct Orphan {
    std::string renamed_to;
    std::string keep_reason;
  };
  std::map<std::string, Orphan> orphans_;
  std::map<std::string, std::string> renamed_from_;  // container -> its old name

  void Add(const std::string& tenant, Service service, std::string expected, std::string found) {
    report_.findings.push_back({tenant, service, std::move(expected), std::move(found)});
  }

  void OneTenant(const std::string& name, bool named) {
    drift::Tenant tenant;
    tenant.name = name;
    auto found = index_.containers.find(name);
    tenant.container = found == index_.containers.end() ? nullptr : found->second;
    const Container* container = tenant.container;
    const std::string* did = nullptr;
    if (!container) {
      did = OrphanDid(name);
    } else if (auto registered = index_.registered.find(name);
               registered != index_.registered.end()) {
      did = &registered->second;
    }
    if (did) {
      tenant.did = *did;
      tenant.rules = Count(s_.rules, *did);
    }
    auto site_it = index_.sites.find(name);
    const inventory::Site* site = site_it == index_.sites.end() ? nullptr : site_it->second;
    tenant.site = !site ? "none" : site->enabled ? "enabled" : "disabled";
    tenant.status = container ? CompareContainer(tenant, *container, did, site, named)
                              : CompareOrphan(tenant, did, site);
    report_.tenants.push_back(std::move(tenant));
  }

  // Whatever is left of a tenant whose container is gone.
  TenantStatus CompareOrphan(Tenant& tenant, const std::string* did, const inventory::Site* site) {
    const std::string& name = tenant.name;
    if (did) {
      Add(name, Service::kDatabase, "no rows of " + name,
          fmt::format("did {}: {}", *did, Joined(Index::Of(index_.domains, *did))));
      if (tenant.rules) {
        Add(name, Service::kDatabase, "no DID rules of " + name,
            fmt::format("{} rules under did {}", tenant.rules, *did));
      }
    }
    const Orphan& orphan = orphans_[name];
    tenant.renamed_to = orphan.renamed_to;
    tenant.keep_reason = orphan.keep_reason;
    if (site) {
      Add(name, Service::kApache, "no site of " + name, "site " + SiteDirectory::FileName(name));
    }
    return TenantStatus::kOrphan;
  }

  // A tenant with a container: a finding per difference of its records,
  // its site and its files; its status.
  TenantStatus CompareContainer(Tenant& tenant, const Container& container, const std::string* did,
                                const inventory::Site* site, bool named) {
    const std::string& name = tenant.name;
    const size_t before = report_.findings.size();

    if (container.member_offline) {
      // Nothing of it can be read or compared until its member is back.
      std::string status = container.member_status;
      std::transform(status.begin(), status.end(), status.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      Add(name, Service::kLxd, "member " + container.location + " online",
          fmt::format("member {} {}: the container cannot be reached", container.location,
                      status.empty() || status == "online" ? "not answering" : status));
      return TenantStatus::kUnreachable;
    }

    if (auto old = renamed_from_.find(name); old != renamed_from_.end()) {
      // Its records are still under its old name.
      tenant.renamed_from = old->second;
      Add(name, Service::kDatabase, "records of " + name,
          fmt::format("{} of {} at its address: a rename to {} that stopped half-way",
                      OrphanDid(old->second) ? "records" : "site", old->second, name));
      return TenantStatus::kDrift;
    }

    if (const std::string* held = index_.Did(name); held && !did) {
      if (const inventory::TenantRow* owner = index_.TenantOfDid(*held)) {
        // A name row of the operator's (an alias) under a tenant's did.
        Add(name, Service::kDatabase, "domain row " + name + " of " + name,
            fmt::format("domain row {} under did {}, tenant {}'s", name, *held, owner->name));
      }
    }
    if (did && !index_.TenantOfDid(*did)) {
      Adoption(name, container, *did);
    }

    const bool has_settings = container.settings &&
                              container.settings != std::string(kNeutralProxySettings) &&
                              !container.settings->empty();
    if (!did && !site && !has_settings) {
      if (named) {
        Add(name, Service::kDatabase, "domain rows of " + name, std::string(kNone));
      }
      return TenantStatus::kUnconfigured;
    }

    CompareWired(tenant, container, did, site);
    return report_.findings.size() == before ? TenantStatus::kOk : TenantStatus::kDrift;
  }

  // A tenant with records: its address and device, its records and what
  // Kamailio loaded of them, its site and its files.
  void CompareWired(Tenant& tenant, const Container& container, const std::string* did,
                    const inventory::Site* site) {
    const std::string& name = tenant.name;
    const std::string domain = name + "." + s_.fqdn;
    CompareAddress(name, container);
    CompareReported(name, container);
    CompareNic(name, container, tenant);
    // The address the records should name: the container's own while it
    // runs; while it is stopped, the one its rows name.
    std::string address = container.address;
    const bool running = container.state == "RUNNING" && !address.empty();
    if (!running && did) {
      for (const auto& row : Index::Of(index_.domains, *did)) {
        if (IPv4Val(row)) {
          address = row;
          break;
        }
      }
      CompareAddressTaken(name, address);
    }
    CompareRecords(name, domain, address, running, did);
    if (!s_.loaded_skipped) {
      CompareLoaded(name, did);
    }
    CompareSite(name, domain, address, site);
    if (container.files_read) {
      CompareFiles(container, name);
    }
  }

  // A tenant registered before the tenant table: recorded by a repair
  // when its records are plainly its own (the name row, the tenant-domain
  // row and its default destination under one did, at the address the
  // running container of that name has); otherwise the other findings say
  // what is not its own.
  void Adoption(const std::string& name, const Container& container, const std::string& did) {
    const auto& rows = Index::Of(index_.domains, did);
    const bool running = container.state == "RUNNING" && !container.address.empty();
    const bool plain =
        running && rows.contains(name) && rows.contains(name + "." + s_.fqdn) &&
        rows.contains(container.address) &&
        std::any_of(s_.dispatcher.begin(), s_.dispatcher.end(), [&](const auto& row) {
          return row.setid == did && row.description == name + " default" &&
                 row.destination == Destination(container.address);
        });
    if (plain) {
      Add(name, Service::kDatabase, fmt::format("tenant row of {} (did {})", name, did),
          std::string(kNone));
    }
  }

  // A tenant that does not run, whose records name an address that a
  // running container holds now: its callers and its site would reach that
  // container.
  void CompareAddressTaken(const std::string& name, const std::string& address) {
    if (address.empty()) {
      return;
    }
    for (const auto& other : s_.containers) {
      if (other.name != name && other.state == "RUNNING" && other.address == address) {
        Add(name, Service::kDatabase, fmt::format("address {} of {} alone", address, name),
            fmt::format("{} is the address of running container {}", address, other.name));
        return;
      }
    }
  }

  // What a running container reports beside the address that is its own:
  // another address than the pinned one, more addresses in the tenant
  // network, an address another container reports too (one of them is
  // answering for the other).
  void CompareReported(const std::string& name, const Container& container) {
    if (container.state != "RUNNING") {
      return;
    }
    const std::string& reported = container.reported_address;
    if (!container.pinned_address.empty() && !container.address.empty() &&
        reported != container.pinned_address) {
      Add(name, Service::kLxd, "address " + container.pinned_address,
          fmt::format("reports {}, pinned to {}", reported.empty() ? "none" : reported,
                      container.pinned_address));
    }
    if (!container.extra_addresses.empty()) {
      Add(name, Service::kLxd, "one address in the tenant network",
          fmt::format("also {}", fmt::join(container.extra_addresses, ", ")));
    }
    if (reported.empty()) {
      return;
    }
    for (const auto& other : s_.containers) {
      if (&other == &container || other.state != "RUNNING") {
        continue;
      }
      const auto& extra = other.extra_addresses;
      if (other.reported_address == reported ||
          std::find(extra.begin(), extra.end(), reported) != extra.end()) {
        Add(name, Service::kLxd, fmt::format("address {} of {} alone", reported, name),
            fmt::format("container {} reports it too", other.name));
      }
    }
  }

  // A tenant's device on a network LXD addresses is pinned, filtered and
  // its bridge port isolated (common/lxd/tenant_nic.h). The port isolation of a
  // tenant that is not stopped is advice: it waits for the next stop and
  // start.
  void CompareNic(const std::string& name, const Container& container, Tenant& tenant) {
    auto network = s_.networks.find(container.network);
    if (container.nic_name.empty() || network == s_.networks.end() || !network->second.known) {
      return;
    }
    // On a network LXD does not address (a cluster's fabric) it can pin
    // nothing and filter only by MAC.
    const bool addressed = network->second.ipv4;
    std::vector<std::string> missing;
    if (addressed && container.pinned_address.empty()) {
      missing.emplace_back("ipv4.address");
    }
    for (auto& key :
         tenant_nic::MissingKeys(container, addressed ? tenant_nic::FilterKeys(network->second.ipv6)
                                                      : tenant_nic::FabricKeys())) {
      if (key == tenant_nic::kPortIsolation && container.state != "STOPPED") {
        report_.isolation_pending.push_back({.tenant = name});
      } else {
        missing.push_back(std::move(key));
      }
    }
    if (missing.empty()) {
      return;
    }
    Add(name, Service::kLxd,
        fmt::format("{}{} pinned and secured", kNicFinding, container.nic_name),
        fmt::format("without {}", fmt::join(missing, ", ")));
    tenant.nic_missing = std::move(missing);
  }

  // An address outside the tenant network is never the tenant's: its
  // records are compared with the address they name, as for a stopped one.
  void CompareAddress(const std::string& name, const Container& container) {
    if (!container.stray_address.empty()) {
      Add(name, Service::kLxd, "an address in the tenant network " + s_.network,
          "address " + container.stray_address);
    }
  }

  void CompareRecords(const std::string& name, const std::string& domain,
                      const std::string& address, bool running, const std::string* did) {
    const std::string* did_name = index_.Did(name);
    const std::string* did_domain = index_.Did(domain);
    const std::string* did_address = address.empty() ? nullptr : index_.Did(address);
    if (!did_name) {
      Add(name, Service::kDatabase, "domain row " + name, std::string(kNone));
    }
    if (!did_domain) {
      Add(name, Service::kDatabase, "domain row " + domain, std::string(kNone));
    }
    if (running && !did_address) {
      Add(name, Service::kDatabase, "domain row " + address, std::string(kNone));
    }
    std::set<std::string> dids;
    for (const std::string* one : {did_name, did_domain, did_address}) {
      if (one) {
        dids.insert(*one);
      }
    }
    if (dids.size() > 1) {
      Add(name, Service::kDatabase, "rows under one did",
          fmt::format("dids {}", fmt::join(dids, ", ")));
    }
    if (!did) {
      return;
    }
    // Address rows of the did other than its address: a stale address. Any
    // other row (a SIP domain of the tenant's own) is the operator's.
    for (const auto& row : Index::Of(index_.domains, *did)) {
      if (IPv4Val(row) && row != address) {
        Add(name, Service::kDatabase, fmt::format("domain row {}", address.empty() ? "-" : address),
            "domain row " + row);
      }
    }
    const auto& setids = Index::Of(index_.setids, *did);
    if (setids != std::multiset<std::string>{*did}) {
      Add(name, Service::kDatabase, "domain_attrs setid " + *did, "setid " + Joined(setids));
    }
    const auto& destinations = Index::Of(index_.destinations, *did);
    if (!address.empty()) {
      if (destinations != std::multiset<std::string>{Destination(address)}) {
        Add(name, Service::kDatabase, "dispatcher " + Destination(address), Joined(destinations));
      }
    } else if (destinations.size() != 1) {
      Add(name, Service::kDatabase, "one dispatcher destination", Joined(destinations));
    }
  }

  void CompareLoaded(const std::string& name, const std::string* did) {
    if (!did) {
      return;
    }
    const auto& rows = Index::Of(index_.domains, *did);
    const auto& loaded = Index::Of(index_.loaded_domains, *did);
    if (rows != loaded) {
      Add(name, Service::kKamailio, "domain loaded: " + Joined(rows), Joined(loaded));
    }
    const auto& destinations = Index::Of(index_.destinations, *did);
    const auto& loaded_destinations = Index::Of(index_.loaded_destinations, *did);
    if (destinations != loaded_destinations) {
      Add(name, Service::kKamailio, "dispatcher loaded: " + Joined(destinations),
          Joined(loaded_destinations));
    }
    CompareLoadedRules(name, *did);
  }

  // The sample of the did's rules (see inventory::Loaded) must route to it.
  void CompareLoadedRules(const std::string& name, const std::string& did) {
    auto sample = s_.rule_samples.find(did);
    if (!s_.loaded.rules_probed || sample == s_.rule_samples.end()) {
      return;
    }
    auto answer = s_.loaded.rules.find(did);
    const std::string found = answer == s_.loaded.rules.end() ? "" : answer->second;
    if (found != did) {
      const std::string& number = sample->second;
      if (auto winner = s_.rule_winners.find(did);
          !found.empty() && winner != s_.rule_winners.end() && winner->second == found) {
        report_.shadowed.push_back({name, Service::kDatabase, number, found});
        return;
      }
      Add(name, Service::kKamailio, fmt::format("dialplan loaded: {} -> did {}", number, did),
          found.empty() ? number + " -> no rule" : fmt::format("{} -> did {}", number, found));
    }
  }

  void CompareSite(const std::string& name, const std::string& domain, const std::string& address,
                   const inventory::Site* site) {
    const std::string file = SiteDirectory::FileName(name);
    if (!site || !site->content) {
      Add(name, Service::kApache, "site " + file, std::string(kNone));
      return;
    }
    if (!site->enabled) {
      Add(name, Service::kApache, "site " + file + " enabled", "disabled");
    }
    if (!address.empty() && *site->content != SiteContent(domain, address)) {
      Add(name, Service::kApache, fmt::format("site {} -> \"http://{}/\"", domain, address),
          DescribeSite(*site->content));
    }
  }

  void CompareFiles(const Container& container, const std::string& name) {
    const std::string wanted = ProxySettings(s_.bridge, name, s_.fqdn);
    if (!container.settings) {
      Add(name, Service::kPbx, "settings " + DescribeSettings(wanted), std::string(kNone));
    } else if (*container.settings != wanted) {
      Add(name, Service::kPbx, "settings " + DescribeSettings(wanted),
          "settings " + DescribeSettings(*container.settings));
    }
    std::string hostname = container.hostname ? std::string(TrimSpace(*container.hostname)) : "";
    if (hostname != name) {
      Add(name, Service::kContainer, "host name " + name,
          container.hostname ? "host name " + hostname : std::string(kNone));
    }
  }

  // What belongs to no tenant: rows of a registration-shaped did without a
  // tenant's name, attributes, destinations and rules of such dids without
  // domain rows, loaded data of dids the tables no longer hold, and the
  // host's Apache. Rows of any other shape are not the tool's.
  void Unowned() {
    const std::string kHost = "-";
    std::set<std::string> tenant_dids;
    for (const auto& tenant : report_.tenants) {
      if (!tenant.did.empty()) {
        tenant_dids.insert(tenant.did);
      }
    }
    for (const auto& [container, owned] : index_.registered) {
      tenant_dids.insert(owned);
    }
    for (const auto& did : UnownedDids(tenant_dids)) {
      report_.unowned.push_back({did, KeepReason(did)});
    }
    if (!s_.loaded_skipped) {
      UnownedLoaded(tenant_dids);
    }
    if (!s_.default_https_site && !s_.sites.empty()) {
      Add(kHost, Service::kApache, "a default HTTPS site loaded before the tenants' sites",
          std::string(kNone));
    }
    if (!s_.loaded_skipped) {
      LoadedDidEntries();
    }
    DidReloadWaiting();
    for (const auto& problem : s_.did_structures) {
      Add(kHost, Service::kDatabase, std::string(kDidStructureFinding) + problem.name,
          problem.found == "missing" || problem.name == "version" ? problem.found
                                                                  : "a different definition");
    }
    PendingReload();
  }

  // The registration-shaped dids that no tenant owns, with a finding for
  // each of their rows, attributes, destinations and rules.
  std::set<std::string> UnownedDids(const std::set<std::string>& tenant_dids) {
    const std::string kHost = "-";
    std::set<std::string> unowned;
    for (const auto& [did, rows] : index_.domains) {
      if (!tenant_dids.contains(did) && index_.shaped.contains(did)) {
        Add(kHost, Service::kDatabase, "no domain rows of did " + did, Joined(rows));
        unowned.insert(did);
      }
    }
    std::set<std::string> dids;
    for (const auto& did : index_.shaped) {
      dids.insert(did);
    }
    for (const auto& [attrs, count] : s_.rules) {
      dids.insert(attrs);
    }
    for (const auto& did : dids) {
      if (index_.domains.contains(did) || tenant_dids.contains(did)) {
        continue;
      }
      unowned.insert(did);
      if (!Index::Of(index_.setids, did).empty()) {
        Add(kHost, Service::kDatabase, "no domain_attrs of did " + did,
            "setid " + Joined(Index::Of(index_.setids, did)));
      }
      if (!Index::Of(index_.destinations, did).empty()) {
        Add(kHost, Service::kDatabase, "no dispatcher set " + did,
            Joined(Index::Of(index_.destinations, did)));
      }
      if (size_t rules = Count(s_.rules, did)) {
        Add(kHost, Service::kDatabase, "DID rules of a tenant",
            fmt::format("{} rules under did {}, which belongs to no tenant", rules, did));
      }
    }
    return unowned;
  }

  void PendingReload() {
    if (s_.apache_reload_pending) {
      Add("-", Service::kApache, "Apache reloaded after the last site change",
          "a site changed and Apache has not reloaded since");
    }
  }

  // Kamailio's hash and tree hold what the database gives them: a count
  // that differs is a rule served after it left the database, or one not
  // loaded (whoever's it is: the counts are of the whole table).
  void LoadedDidEntries() {
    if (!s_.did_counts) {
      return;
    }
    auto compare = [&](const std::optional<size_t>& loaded, size_t expected,
                       const std::string& what) {
      if (loaded && *loaded != expected) {
        Add("-", Service::kKamailio, fmt::format("{}: {}", what, expected),
            std::to_string(*loaded));
      }
    };
    compare(s_.loaded.hash_entries, s_.did_counts->exact,
            fmt::format("DID exact numbers loaded in htable {}", kDidHashName));
    compare(s_.loaded.tree_entries, s_.did_counts->prefixes,
            fmt::format("DID prefixes loaded in mtree {}", kDidTreeName));
  }

  // A run that changed DID rules ended before Kamailio reloaded them: the
  // counts may agree while a number is still routed as it was.
  void DidReloadWaiting() {
    if (s_.did_reload_waiting) {
      Add("-", Service::kKamailio, "DID structures reloaded after the last change of the rules",
          "a change of DID rules waits for a reload");
    }
  }

  void UnownedLoaded(const std::set<std::string>& tenant_dids) {
    const std::string kHost = "-";
    std::set<std::string> loaded_only;
    for (const auto& [did, rows] : index_.loaded_domains) {
      if (!index_.domains.contains(did)) {
        loaded_only.insert(did);
      }
    }
    for (const auto& [setid, rows] : index_.loaded_destinations) {
      if (!index_.destinations.contains(setid)) {
        loaded_only.insert(setid);
      }
    }
    for (const auto& did : loaded_only) {
      if (tenant_dids.contains(did)) {
        continue;  // the tenant's own comparison names it
      }
      Add(kHost, Service::kKamailio, "nothing loaded for did " + did,
          fmt::format("domain {}; dispatcher {}", Joined(Index::Of(index_.loaded_domains, did)),
                      Joined(Index::Of(index_.loaded_destinations, did))));
    }
  }

  const Snapshot& s_;
  Index index_;
  Report report_;
};

}  // namespace

std::string_view StatusWord(TenantStatus status) {
  switch (status) {
    case TenantStatus::kOk:
      return "ok";
    case TenantStatus::kDrift:
      return "drift";
    case TenantStatus::kUnconfigured:
      return "unconfigured";
    case TenantStatus::kOrphan:
      return "orphan";
    case TenantStatus::kUnreachable:
      return "unreachable";
  }
  return "drift";
}

std::string_view ServiceWord(Service service) {
  switch (service) {
    case Service::kLxd:
      return "lxd";
    case Service::kDatabase:
      return "database";
    case Service::kKamailio:
      return "kamailio";
    case Service::kApache:
      return "apache";
    case Service::kPbx:
      return "pbx";
    case Service::kContainer:
      return "container";
    case Service::kFront:
      return "front";
  }
  return "lxd";
}

std::string Finding::ServiceShown() const {
  std::string word(ServiceWord(service));
  return front.empty() ? word : word + "@" + front;
}

namespace {

// The findings of another front: its Kamailio and its sites compared with
// the same tables and containers, under "kamailio@FRONT" and "apache@FRONT".
std::vector<Finding> FrontFindings(const inventory::Snapshot& snapshot,
                                   const inventory::FrontState& front,
                                   const std::vector<std::string>& named) {
  std::vector<Finding> findings;
  if (!front.error.empty()) {
    if (named.empty()) {
      findings.push_back({"-", Service::kFront, "front " + front.front + " answers", front.error});
    } else {
      for (const auto& name : named) {
        findings.push_back(
            {name, Service::kFront, "front " + front.front + " answers", front.error});
      }
    }
    return findings;
  }
  if (front.fqdn != snapshot.fqdn) {
    findings.push_back({"-", Service::kFront, "FQDN " + snapshot.fqdn + " on front " + front.front,
                        front.fqdn.empty() ? std::string(kNone) : front.fqdn});
  }
  inventory::Snapshot there = snapshot;
  there.fronts.clear();
  there.loaded = front.loaded;
  there.loaded_skipped = front.loaded_skipped;
  there.sites = front.sites;
  there.default_https_site = front.default_https_site;
  there.apache_reload_pending = front.apache_reload_pending;
  for (auto& finding : Comparison(there).Run(named).findings) {
    if (finding.service == Service::kKamailio || finding.service == Service::kApache) {
      finding.front = front.front;
      findings.push_back(std::move(finding));
    }
  }
  return findings;
}

}  // namespace

std::vector<Finding> Unlimited(const std::vector<Tenant>& tenants) {
  std::vector<Finding> unlimited;
  for (const auto& tenant : tenants) {
    const auto* container = tenant.container;
    if (container && container->memory.empty() && container->processes.empty()) {
      unlimited.push_back({.tenant = tenant.name});
    }
  }
  return unlimited;
}

Report Compare(const inventory::Snapshot& snapshot, const std::vector<std::string>& named) {
  Report report = Comparison(snapshot).Run(named);
  report.unlimited = Unlimited(report.tenants);
  if (snapshot.fronts.empty()) {
    return report;
  }
  // Each tenant's findings together, this front's first; those of no
  // tenant last.
  std::map<std::string, std::vector<Finding>> by_tenant;
  std::vector<std::string> order;
  auto add = [&](Finding finding) {
    auto [it, fresh] = by_tenant.try_emplace(finding.tenant);
    if (fresh) {
      order.push_back(finding.tenant);
    }
    it->second.push_back(std::move(finding));
  };
  for (auto& finding : report.findings) {
    add(std::move(finding));
  }
  for (const auto& front : snapshot.fronts) {
    for (auto& finding : FrontFindings(snapshot, front, named)) {
      add(std::move(finding));
    }
  }
  std::stable_partition(order.begin(), order.end(), [](const auto& t) { return t != "-"; });
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < report.tenants.size(); ++i) {
    rank[report.tenants[i].name] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    auto ra = rank.find(a);
    auto rb = rank.find(b);
    const size_t ia = ra == rank.end() ? rank.size() : ra->second;
    const size_t ib = rb == rank.end() ? rank.size() : rb->second;
    return ia < ib;
  });
  report.findings.clear();
  for (const auto& tenant : order) {
    for (auto& finding : by_tenant[tenant]) {
      report.findings.push_back(std::move(finding));
    }
  }
  for (auto& tenant : report.tenants) {
    if (tenant.status == TenantStatus::kOk && by_tenant.contains(tenant.name)) {
      tenant.status = TenantStatus::kDrift;
    }
  }
  return report;
}

bool TenantShaped(const inventory::Snapshot& snapshot, const std::string& did) {
  return Index(snapshot).shaped.contains(did);
}

}  // namespace zarn::drift
