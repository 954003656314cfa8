/*
 * Compares a snapshot of containers, database rows, Apache sites and loaded Kamailio data, and
 * reports each difference as an expected and a found text. The snapshot is first indexed by name,
 * did and setid. Run then gathers tenant names from containers, domain rows and sites, and gives
 * each tenant one status and its findings. Tenants without a reachable, configured container leave
 * early; the others go through the address, record, loaded data, site and file checks. A run
 * without named tenants ends with a search for data that belongs to none, which relies on the
 * tenants already reported.
 */
#include "common/drift.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/apache.h"
#include "common/pbx.h"
#include "common/rules.h"
#include "common/util/text.h"

namespace zarn::drift {
namespace {

using inventory::Container;
using inventory::Snapshot;

// Stands for an empty set or an absent thing, on either side of a finding.
constexpr std::string_view kNone = "none";

// Dispatcher rows are compared with this as whole strings, so a row without the port, or with
// anything added, counts as different.
std::string Destination(const std::string& address) {
  return "sip:" + address + ":5060";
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
    // The key is a plain prefix and the first matching line wins. With the key "fromdomain=", the
    // line "  fromdomain=a.b " gives "a.b".
    if (line.starts_with(key)) {
      return std::string(TrimSpace(line.substr(key.size())));
    }
  }
  return "";
}

// A short description of a site: its HTTPS name and where it proxies to.
std::string DescribeSite(std::string_view content) {
  std::string name = LineValue(content, "ServerName");
  // The run of spaces is matched literally, so a proxy line with other spacing is described as "no
  // proxy".
  std::string proxy = LineValue(content, "ProxyPass               \"/\"");
  if (proxy.empty()) {
    proxy = "no proxy";
  }
  return fmt::format("site {} -> {}", name.empty() ? "without a name" : name, proxy);
}

// Names only two of the values. Two texts that differ elsewhere get the same description, although
// CompareFiles compares them in full.
std::string DescribeSettings(std::string_view content) {
  return fmt::format("outboundproxy={} fromdomain={}", LineValue(content, "outboundproxy="),
                     LineValue(content, "fromdomain="));
}

// The tables indexed for the comparison.
struct Index {
  // The container and site pointers lead into the snapshot, which must outlive the index and keep
  // its lists unchanged.
  std::map<std::string, const Container*> containers;
  std::map<std::string, std::string> did_of;                              // domain -> did
  // Multisets keep duplicate rows, so a row entered twice does not pass for a single one.
  std::map<std::string, std::multiset<std::string>> domains;              // did -> domains
  std::map<std::string, std::multiset<std::string>> setids;               // did -> setid values
  std::map<std::string, std::multiset<std::string>> destinations;         // setid -> destinations
  std::map<std::string, std::multiset<std::string>> loaded_domains;       // did -> domains
  std::map<std::string, std::multiset<std::string>> loaded_destinations;  // setid -> URIs
  std::map<std::string, const inventory::Site*> sites;

  explicit Index(const Snapshot& s) {
    for (const auto& container : s.containers) {
      containers[container.name] = &container;
    }
    for (const auto& row : s.domains) {
      // If a domain has several rows, the last one decides its did here, while the did -> domains
      // map keeps them all.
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
  }

  // The pointer leads into did_of, which does not change after construction, so callers may hold
  // it throughout the comparison.
  const std::string* Did(const std::string& domain) const {
    auto it = did_of.find(domain);
    return it == did_of.end() ? nullptr : &it->second;
  }
  template <class Map>
  static const std::multiset<std::string>& Of(const Map& map, const std::string& key) {
    // One shared empty set lets an unknown key return a reference that stays valid, and callers
    // need no null check.
    static const std::multiset<std::string> kEmpty;
    auto it = map.find(key);
    return it == map.end() ? kEmpty : it->second;
  }
};

size_t Count(const std::map<std::string, size_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// Good for one Run, which moves the report out at the end.
class Comparison {
 public:
  explicit Comparison(const Snapshot& s) : s_(s), index_(s) {}

  Report Run(const std::vector<std::string>& named) {
    // The set removes repeats, so a tenant known from a container, a row and a site is compared
    // once, and tenants come out in name order.
    std::set<std::string> names;
    for (const auto& container : s_.containers) {
      names.insert(container.name);
    }
    for (const auto& row : s_.domains) {
      // A tenant has a row of its own name; the tenant domain and the
      // address rows have dots.
      if (ContainerNameVal(row.domain)) {
        names.insert(row.domain);
      }
    }
    for (const auto& site : s_.sites) {
      names.insert(site.name);
    }
    // An empty list means every tenant.
    std::set<std::string> wanted(named.begin(), named.end());
    for (const auto& name : names) {
      if (wanted.empty() || wanted.contains(name)) {
        OneTenant(name, wanted.contains(name));
      }
    }
    // A name asked for but found nowhere gets a finding and no tenant entry.
    for (const auto& name : wanted) {
      if (!names.contains(name)) {
        Add(name, "lxd", "container " + name, std::string(kNone));
      }
    }
    // With only some tenants compared, the dids of the others would look unowned, so this needs a
    // full run.
    if (wanted.empty()) {
      Unowned();
    }
    return std::move(report_);
  }

 private:
  void Add(const std::string& tenant, std::string_view service, std::string expected,
           std::string found) {
    report_.findings.push_back(
        {tenant, std::string(service), std::move(expected), std::move(found)});
  }

  void OneTenant(const std::string& name, bool named) {
    drift::Tenant tenant;
    tenant.name = name;
    auto found = index_.containers.find(name);
    tenant.container = found == index_.containers.end() ? nullptr : found->second;
    const std::string domain = name + "." + s_.fqdn;
    const std::string* did_name = index_.Did(name);
    const std::string* did_domain = index_.Did(domain);
    // The row of the bare name decides the did, and the full domain's row is used only when that
    // is missing. An address row alone does not give the tenant a did; CompareRecords looks that
    // one up itself.
    const std::string* did = did_name ? did_name : did_domain;
    if (did) {
      tenant.did = *did;
      tenant.rules = Count(s_.rules, *did);
    }
    auto site_it = index_.sites.find(name);
    const inventory::Site* site = site_it == index_.sites.end() ? nullptr : site_it->second;
    tenant.site = !site ? "none" : site->enabled ? "enabled" : "disabled";
    // Taken before the first finding of this tenant, because the status at the end depends on
    // whether the list has grown since.
    const size_t before = report_.findings.size();
    const Container* container = tenant.container;

    // Such a name came from a domain row or a site, so each thing still there is a finding in
    // itself.
    if (!container) {
      // Whatever is left of a tenant whose container is gone.
      if (did) {
        Add(name, "database", "no rows of " + name,
            fmt::format("did {}: {}", *did, Joined(Index::Of(index_.domains, *did))));
        if (tenant.rules) {
          Add(name, "database", "no DID rules of " + name,
              fmt::format("{} rules under did {}", tenant.rules, *did));
        }
      }
      if (site) {
        Add(name, "apache", "no site of " + name, "site " + SiteDirectory::FileName(name));
      }
      tenant.status = TenantStatus::kOrphan;
      report_.tenants.push_back(std::move(tenant));
      return;
    }

    if (container->member_offline) {
      // Nothing of it can be read or compared until its member is back.
      std::string status = container->member_status;
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char may hold.
      std::transform(status.begin(), status.end(), status.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      Add(name, "lxd", "member " + container->location + " online",
          fmt::format("member {} {}: the container cannot be reached", container->location,
                      status.empty() || status == "online" ? "not answering" : status));
      tenant.status = TenantStatus::kUnreachable;
      report_.tenants.push_back(std::move(tenant));
      return;
    }

    // Settings that are empty or equal to the neutral text count as none, so a container holding
    // only those can still be unconfigured.
    const bool has_settings = container->settings &&
                              container->settings != std::string(kNeutralProxySettings) &&
                              !container->settings->empty();
    if (!did && !site && !has_settings) {
      tenant.status = TenantStatus::kUnconfigured;
      // An unconfigured container is no fault in a full run, but someone who named it is told that
      // its rows are missing.
      if (named) {
        Add(name, "database", "domain rows of " + name, std::string(kNone));
      }
      report_.tenants.push_back(std::move(tenant));
      return;
    }

    CompareAddress(name, *container);
    // The address the records should name: the container's own while it
    // runs; while it is stopped, the one its rows name.
    std::string address = container->address;
    const bool running = container->state == "RUNNING" && !address.empty();
    // This also covers a running container without an address. If the did has several address
    // rows, the first in string order is taken, and CompareRecords reports the others as stale.
    if (!running && did) {
      for (const auto& row : Index::Of(index_.domains, *did)) {
        if (IPv4Val(row)) {
          address = row;
          break;
        }
      }
    }
    // Called even without a did, since the missing domain rows still have to be reported.
    CompareRecords(name, domain, address, running, did);
    CompareLoaded(name, did);
    CompareSite(name, domain, address, site);
    // Without this check, files that could not be read would be reported as missing or different.
    if (container->files_read) {
      CompareFiles(*container, name);
    }
    // Drift means that at least one check above added a finding for this tenant.
    tenant.status = report_.findings.size() == before ? TenantStatus::kOk : TenantStatus::kDrift;
    report_.tenants.push_back(std::move(tenant));
  }

  // An address outside the tenant network is never the tenant's: its
  // records are compared with the address they name, as for a stopped one.
  void CompareAddress(const std::string& name, const Container& container) {
    if (!container.stray_address.empty()) {
      Add(name, "lxd", "an address in the tenant network " + s_.network,
          "address " + container.stray_address);
    }
  }

  void CompareRecords(const std::string& name, const std::string& domain,
                      const std::string& address, bool running, const std::string* did) {
    const std::string* did_name = index_.Did(name);
    const std::string* did_domain = index_.Did(domain);
    const std::string* did_address = address.empty() ? nullptr : index_.Did(address);
    if (!did_name) {
      Add(name, "database", "domain row " + name, std::string(kNone));
    }
    if (!did_domain) {
      Add(name, "database", "domain row " + domain, std::string(kNone));
    }
    // Only a running container has an address of its own to demand a row for; a stopped one was
    // given its address from the rows.
    if (running && !did_address) {
      Add(name, "database", "domain row " + address, std::string(kNone));
    }
    // The set merges equal dids: 7, 7 and 9 give one finding, "dids 7, 9", while 7, 7 and 7 give
    // none. Missing rows are skipped because they were reported above.
    std::set<std::string> dids;
    for (const std::string* one : {did_name, did_domain, did_address}) {
      if (one) {
        dids.insert(*one);
      }
    }
    if (dids.size() > 1) {
      Add(name, "database", "rows under one did", fmt::format("dids {}", fmt::join(dids, ", ")));
    }
    if (!did) {
      return;
    }
    // Rows of the did that are none of the three: a stale address.
    for (const auto& row : Index::Of(index_.domains, *did)) {
      if (row != name && row != domain && row != address) {
        Add(name, "database", fmt::format("domain row {}", address.empty() ? "-" : address),
            "domain row " + row);
      }
    }
    const auto& setids = Index::Of(index_.setids, *did);
    // The did must have exactly one setid attribute, equal to the did itself. For did 7, a doubled
    // row is reported as "setid 7, 7".
    if (setids != std::multiset<std::string>{*did}) {
      Add(name, "database", "domain_attrs setid " + *did, "setid " + Joined(setids));
    }
    // The dispatcher set is looked up by the did, which works because the setid is required to
    // equal it.
    const auto& destinations = Index::Of(index_.destinations, *did);
    // With an address known, the set must hold that one destination and nothing else. Without one,
    // only the number of destinations can be judged.
    if (!address.empty()) {
      if (destinations != std::multiset<std::string>{Destination(address)}) {
        Add(name, "database", "dispatcher " + Destination(address), Joined(destinations));
      }
    } else if (destinations.size() != 1) {
      Add(name, "database", "one dispatcher destination", Joined(destinations));
    }
  }

  // Measures Kamailio's memory against the tables, not against the expected values. A wrong row
  // that is also loaded is therefore a database finding only, while a table changed without a
  // reload shows up here.
  void CompareLoaded(const std::string& name, const std::string* did) {
    if (!did) {
      return;
    }
    const auto& rows = Index::Of(index_.domains, *did);
    const auto& loaded = Index::Of(index_.loaded_domains, *did);
    if (rows != loaded) {
      Add(name, "kamailio", "domain loaded: " + Joined(rows), Joined(loaded));
    }
    const auto& destinations = Index::Of(index_.destinations, *did);
    const auto& loaded_destinations = Index::Of(index_.loaded_destinations, *did);
    if (destinations != loaded_destinations) {
      Add(name, "kamailio", "dispatcher loaded: " + Joined(destinations),
          Joined(loaded_destinations));
    }
    CompareLoadedRules(name, *did);
  }

  // The sample of the did's rules (see inventory::Loaded) must route to it.
  void CompareLoadedRules(const std::string& name, const std::string& did) {
    auto sample = s_.rule_samples.find(did);
    // Without a probe or a sample number there is nothing to judge, so no finding is made.
    if (!s_.loaded.rules_probed || sample == s_.rule_samples.end()) {
      return;
    }
    auto answer = s_.loaded.rules.find(did);
    // No answer and an empty answer both mean that no rule matched the sample number.
    const std::string found = answer == s_.loaded.rules.end() ? "" : answer->second;
    if (found != did) {
      const std::string& number = sample->second;
      Add(name, "kamailio", fmt::format("dialplan loaded: {} -> did {}", number, did),
          found.empty() ? number + " -> no rule" : fmt::format("{} -> did {}", number, found));
    }
  }

  void CompareSite(const std::string& name, const std::string& domain, const std::string& address,
                   const inventory::Site* site) {
    const std::string file = SiteDirectory::FileName(name);
    // A site whose content is not available is treated like a missing one, since nothing further
    // can be compared.
    if (!site || !site->content) {
      Add(name, "apache", "site " + file, std::string(kNone));
      return;
    }
    // Does not return, so a disabled site has its content compared as well and can give two
    // findings.
    if (!site->enabled) {
      Add(name, "apache", "site " + file + " enabled", "disabled");
    }
    // The whole text must equal what SiteContent builds, so any edit by hand counts. With no
    // address the expected text cannot be built and the check is left out.
    if (!address.empty() && *site->content != SiteContent(domain, address)) {
      Add(name, "apache", fmt::format("site {} -> \"http://{}/\"", domain, address),
          DescribeSite(*site->content));
    }
  }

  void CompareFiles(const Container& container, const std::string& name) {
    const std::string wanted = ProxySettings(s_.bridge, name, s_.fqdn);
    if (!container.settings) {
      Add(name, "pbx", "settings " + DescribeSettings(wanted), std::string(kNone));
    } else if (*container.settings != wanted) {
      Add(name, "pbx", "settings " + DescribeSettings(wanted),
          "settings " + DescribeSettings(*container.settings));
    }
    // Trimmed so that a trailing newline does not count as a different name.
    std::string hostname = container.hostname ? std::string(TrimSpace(*container.hostname)) : "";
    if (hostname != name) {
      Add(name, "container", "host name " + name,
          container.hostname ? "host name " + hostname : std::string(kNone));
    }
  }

  // What belongs to no tenant: rows of a did without a tenant's name,
  // attributes, destinations and rules of dids without domain rows, loaded
  // data of dids the tables no longer hold, and the host's default site.
  void Unowned() {
    const std::string kHost = "-";
    // Read from the tenants already reported, so this must run after all of them. A tenant
    // contributes one did: if its name row says 7 and its domain row 9, the rows of 9 are listed
    // here too unless another tenant has that did.
    std::set<std::string> tenant_dids;
    for (const auto& tenant : report_.tenants) {
      if (!tenant.did.empty()) {
        tenant_dids.insert(tenant.did);
      }
    }
    for (const auto& [did, rows] : index_.domains) {
      if (!tenant_dids.contains(did)) {
        Add(kHost, "database", "no domain rows of did " + did, Joined(rows));
      }
    }
    // Gathers the dids of three tables, so one that survives in just one of them is still found,
    // and each is handled once.
    std::set<std::string> dids;
    for (const auto& [did, values] : index_.setids) {
      dids.insert(did);
    }
    for (const auto& [setid, values] : index_.destinations) {
      dids.insert(setid);
    }
    for (const auto& [attrs, count] : s_.rules) {
      dids.insert(attrs);
    }
    for (const auto& did : dids) {
      // A did with domain rows was dealt with above or belongs to a tenant.
      if (index_.domains.contains(did)) {
        continue;
      }
      if (!Index::Of(index_.setids, did).empty()) {
        Add(kHost, "database", "no domain_attrs of did " + did,
            "setid " + Joined(Index::Of(index_.setids, did)));
      }
      if (!Index::Of(index_.destinations, did).empty()) {
        Add(kHost, "database", "no dispatcher set " + did,
            Joined(Index::Of(index_.destinations, did)));
      }
      if (size_t rules = Count(s_.rules, did)) {
        Add(kHost, "database", "DID rules of a tenant",
            fmt::format("{} rules under did {}, which belongs to no tenant", rules, did));
      }
    }
    // A did enters when either its domains or its destinations are loaded but gone from the
    // tables.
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
      Add(kHost, "kamailio", "nothing loaded for did " + did,
          fmt::format("domain {}; dispatcher {}", Joined(Index::Of(index_.loaded_domains, did)),
                      Joined(Index::Of(index_.loaded_destinations, did))));
    }
    // With no sites at all there is nothing for a default site to stand in front of, so its
    // absence is not reported.
    if (!s_.default_https_site && !s_.sites.empty()) {
      Add(kHost, "apache", "a default HTTPS site loaded before the tenants' sites",
          std::string(kNone));
    }
  }

  // Held by reference, like the pointers in the index, so the snapshot must live as long as this
  // object.
  const Snapshot& s_;
  Index index_;
  Report report_;
};

}  // namespace

std::string_view StatusWord(TenantStatus status) {
  // Without a default label a compiler can warn when a new status is not handled; the return after
  // the switch covers values outside the list.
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

// Each tenant in the report points to its container inside the snapshot, so the snapshot must
// outlive the report.
Report Compare(const inventory::Snapshot& snapshot, const std::vector<std::string>& named) {
  return Comparison(snapshot).Run(named);
}

}  // namespace zarn::drift
