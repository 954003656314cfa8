// What every shared service holds about the tenants, read in one pass: LXD's
// containers (one listing), Kamailio's tables (one query each, read while
// LXD lists), what the running Kamailio has loaded (one dump per module),
// Apache's sites (one directory read each for sites-available and
// sites-enabled), and the PBX settings file and host name inside each
// running container (read several at a time). The comparison with what the
// tool would write is drift.h's.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/host.h"
#include "common/kamailio/did_routing.h"
#include "common/kamailio/loaded.h"
#include "common/lxd/listing.h"
#include "common/util/result.h"

namespace zarn::inventory {

// Kamailio's rows, as its tables and what it has loaded hold them
// (common/kamailio/loaded.h).
using kamailio::DidCounts;
using kamailio::DispatcherRow;
using kamailio::DomainRow;
using kamailio::Loaded;

struct AttrRow {
  std::string did;
  std::string name;
  std::string value;
};
struct Site {
  std::string name;                    // the tenant: the file is "container-NAME.conf"
  std::optional<std::string> content;  // nullopt: in sites-enabled only (a dangling link)
  bool enabled = false;
};

// Another front's own services, as it reports them: what its Kamailio has
// loaded and its Apache sites.
struct FrontState {
  std::string front;
  std::string error;  // not empty: the front could not be asked, and why
  std::string fqdn;
  Loaded loaded;
  bool loaded_skipped = false;
  std::vector<Site> sites;
  bool default_https_site = false;
  bool apache_reload_pending = false;
};

// What a front is asked for: Kamailio's dumps (or not), and what its
// dialplan 1 answers for each did's sample number.
struct FrontStateRequest {
  bool loaded = true;
  bool probe_rules = true;
  std::map<std::string, std::string> samples;  // did -> number
};

// A tenant as the tool's tenant table records it (common/kamailio/tenant_table.h).
struct TenantRow {
  std::string did;
  std::string name;
  std::string uuid;
  std::string hwaddr;
  std::string address;
};

struct Snapshot {
  std::string fqdn;
  std::string network;  // the tenant network, "10.0.3.0/24"
  std::string bridge;   // the bridge's IPv4 address, every PBX's outbound proxy
  std::vector<lxd::Container> containers;
  std::vector<DomainRow> domains;
  std::vector<AttrRow> attrs;
  std::vector<DispatcherRow> dispatcher;
  // The tool's tenant table; none on a host from before it.
  std::vector<TenantRow> tenant_rows;
  std::map<std::string, size_t> rules;  // DID rules (dialplan 1) counted by attrs
  // A number that each did's newest rule matches (dids whose rule yields
  // none are left out); read only when the rules are probed.
  std::map<std::string, std::string> rule_samples;
  // For a sample that Kamailio routes to another did: the did whose rule
  // wins the number by the precedence (an exact number, then the longest
  // prefix, then the first glob; the first imported of a pattern), as the
  // database gives it; left out when it cannot be told (a regular
  // expression of the operator's comes first).
  std::map<std::string, std::string> rule_winners;
  // The structures Kamailio serves DID numbers from that are missing or not
  // the tool's; read only when the rules are probed.
  std::vector<DidStructureProblem> did_structures;
  // What the hash and the tree should hold; read only when the rules are
  // probed.
  std::optional<DidCounts> did_counts;
  // A run changed DID rules and no round has reloaded the DID structures
  // for it since, while no other run that could still do so lives; read
  // only when the rules are probed.
  bool did_reload_waiting = false;
  Loaded loaded;
  std::vector<Site> sites;  // tenant sites, by name
  // An enabled site that is not a tenant's, loaded before every tenant site,
  // and that serves HTTPS.
  bool default_https_site = false;
  // A site changed and Apache has not reloaded since.
  bool apache_reload_pending = false;
  // What Kamailio has loaded was not asked for (`loaded` is empty).
  bool loaded_skipped = false;
  // The other fronts' own services, in the settings' order; none on a
  // single host.
  std::vector<FrontState> fronts;
  // Each network a container's device is on, by name; read only when asked
  // (GatherScope::networks). A network LXD does not manage is not addressed.
  std::map<std::string, lxd::NetworkAddressing> networks;
};

// What a gathering reads besides LXD's containers, the tables and the sites.
struct GatherScope {
  bool loaded = true;  // Kamailio's dumps
  // Ask Kamailio about each did's DID rules (check); a listing shows only
  // the database's counts.
  bool probe_rules = true;
  // Only these containers' files; nullopt: every running container's.
  std::optional<std::vector<std::string>> files_of;
  // The other fronts' own services (where there are other fronts).
  bool fronts = true;
  // Whether LXD addresses the containers' networks (a check of their
  // devices' keys).
  bool networks = false;
};

// Reads everything once; the four tables in one consistent read. A service
// that cannot be asked is an error; a cluster member that is not online is
// not: its containers are marked.
Result<Snapshot> Gather(const GatherScope& scope = {});

// This front's own services, for another front's check ("front-state").
Result<FrontState> GatherThisFront(const FrontStateRequest& request);
// Both as one line of JSON, and back.
std::string FormatFrontStateRequest(const FrontStateRequest& request);
Result<FrontStateRequest> ParseFrontStateRequest(std::string_view text);
std::string FormatFrontState(const FrontState& state);
Result<FrontState> ParseFrontState(std::string_view text);

// Whether some container's address is worth asking LXD's DHCP leases for: a
// container that does not run and has no records of its own, while records
// of a name without a container exist (they may be its own, under the name
// it had before a rename that stopped half-way).
bool LeasesWanted(const Snapshot& snapshot);

// ---- Parsers of the outside texts (pure) ----

// Whether Apache would use this enabled site as the default for HTTPS: it
// has a virtual host on port 443.
bool ServesHttps(std::string_view site_content);

}  // namespace zarn::inventory
