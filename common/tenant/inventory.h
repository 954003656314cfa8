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
#include "common/util/result.h"

namespace zarn::inventory {

struct Container {
  std::string name;
  std::string state;  // RUNNING, STOPPED, ... (LXD's status, upper case)
  // The global IPv4 addresses of the network devices LXD attached to it, in
  // LXD's order (none while it is stopped), and of them the tenant's
  // address: the first inside the tenant network ("" when none is). When
  // none is, `stray_address` is the first of them, which nothing is ever
  // registered at.
  std::vector<std::string> nic_addresses;
  std::string address;
  std::string stray_address;
  // The address LXD's configuration pins the NIC to (its ipv4.address,
  // which the tenant cannot write; "" when none is), and what the
  // container itself reports inside the tenant network: the first such
  // address, and any more.
  std::string pinned_address;
  std::string reported_address;
  std::vector<std::string> extra_addresses;
  std::string memory;  // limits.memory, "" when not set
  std::string memory_enforce;
  std::string cpu_allowance;
  std::string processes;  // limits.processes, "" when not set
  std::string disk_size;  // the root disk device's size, "" when not set
  // Its network device: the MAC address LXD gave it, the network it is on,
  // and, for a container that does not run, the address LXD's DHCP server
  // still leases to that MAC ("" when unknown or not asked).
  std::string hwaddr;
  std::string network;
  // That device's name, whether it is the container's own (not only the
  // profile's), and its security.* keys as LXD expands them.
  std::string nic_name;
  bool nic_own = false;
  std::map<std::string, std::string> nic_security;
  // LXD's own identity of the container (volatile.uuid): a tenant cannot
  // write it.
  std::string uuid;
  std::string lease_address;
  // The names of its snapshots (without the container's name), and, of a
  // copy a backup made to export from, the volatile.uuid of the container
  // it copies (its kBackupOfKey; "" for any other container).
  std::vector<std::string> snapshots;
  std::string backup_of;
  // The cluster member it is on; "" on a single host.
  std::string location;
  // Its member does not answer: LXD lists it in the state ERROR, without
  // any other state, both while the cluster still counts the member online
  // and once it shows it offline. `member_status` is the member's status as
  // the cluster shows it then ("Offline", "Online", ...).
  bool member_offline = false;
  std::string member_status;
  // Read only from running containers; nullopt when missing or not read.
  bool files_read = false;
  std::optional<std::string> settings;  // the PBX's proxy settings file
  std::optional<std::string> hostname;  // /etc/hostname
};

// The key a backup sets on the copy it exports from (LXD's configuration,
// which no tenant can write): the volatile.uuid of the tenant container it
// copies.
inline constexpr std::string_view kBackupOfKey = "user.zarn-lxc.backup-of";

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

// What LXD makes of a network that tenants' devices are on: whether it
// addresses it (an IPv4 subnet of its own, so that it can pin a device's
// address and filter on it) and whether it has IPv6 too.
struct NetworkAddressing {
  bool known = false;  // LXD answered for its ipv4.address
  bool ipv4 = false;
  bool ipv6 = false;
  bool operator==(const NetworkAddressing&) const = default;
};

struct Snapshot {
  std::string fqdn;
  std::string network;  // the tenant network, "10.0.3.0/24"
  std::string bridge;   // the bridge's IPv4 address, every PBX's outbound proxy
  std::vector<Container> containers;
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
  std::map<std::string, NetworkAddressing> networks;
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

// "lxc network list-leases NETWORK --format json": the address leased to
// each MAC address (lower case).
Result<std::map<std::string, std::string>> ParseLeases(std::string_view json);

// LXD's containers ("lxc list --format json"), and one of them by name
// (nullopt when LXD has none of that name), with their addresses placed in
// the tenant network.
Result<std::vector<Container>> ListContainers(const IPv4Network& network);
Result<std::optional<Container>> FindContainer(const std::string& name, const IPv4Network& network);

// The one place where a tenant's address is chosen, for every command that
// starts, registers, lists or checks a tenant: the address LXD's
// configuration pins its NIC to, once the container shows its network up
// (any address on the device); without a pinned address, the first of its
// NIC addresses inside the tenant network. A container's root user can add
// interfaces and addresses of any kind; only the device LXD attached, on
// the network the host serves, names the tenant. The network's own
// address, its broadcast address and the host's address on it are never a
// tenant's.
void PlaceAddress(Container& container, const IPv4Network& network);
// Whether an address of the tenant network may be a tenant's at all: not
// the network's own, not its broadcast address, not the host's there.
bool IsTenantAddress(const IPv4Network& network, const std::string& address);

// Marks the containers whose member does not answer (pure): those LXD shows
// in error on a member; `statuses` (member name -> status) says why.
void MarkOfflineMembers(std::vector<Container>& containers,
                        const std::map<std::string, std::string>& statuses);

// ---- Parsers of the outside texts (pure) ----

// "lxc list --format json", the addresses placed in `network`.
Result<std::vector<Container>> ParseLxdList(std::string_view json, const IPv4Network& network);
// Whether Apache would use this enabled site as the default for HTTPS: it
// has a virtual host on port 443.
bool ServesHttps(std::string_view site_content);

}  // namespace zarn::inventory
