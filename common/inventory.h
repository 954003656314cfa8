// What every shared service holds about the tenants, read in one pass: LXD's
// containers (one listing), Kamailio's tables (one query each), what the
// running Kamailio has loaded (one dump per module), Apache's sites (one
// directory read each for sites-available and sites-enabled), and the PBX
// settings file and host name inside each running container (read several at
// a time). The comparison with what the tool would write is drift.h's.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/result.h"

namespace zarn::inventory {

struct Container {
  std::string name;
  std::string state;    // RUNNING, STOPPED, ... (LXD's status, upper case)
  std::string address;  // the first global IPv4 address LXD shows; "" when none
  std::string memory;   // limits.memory, "" when not set
  std::string memory_enforce;
  std::string cpu_allowance;
  std::string disk_size;  // the root disk device's size, "" when not set
  // Its network device: the MAC address LXD gave it, the network it is on,
  // and, for a container that does not run, the address LXD's DHCP server
  // still leases to that MAC ("" when unknown or not asked).
  std::string hwaddr;
  std::string network;
  std::string lease_address;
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

struct DomainRow {
  std::string domain;
  std::string did;  // "" for NULL
};
struct AttrRow {
  std::string did;
  std::string name;
  std::string value;
};
struct DispatcherRow {
  std::string setid;
  std::string destination;
  std::string description;  // read from the table only
};

// What the running Kamailio serves from.
struct Loaded {
  std::vector<DomainRow> domains;
  std::vector<DispatcherRow> dispatcher;  // set id and destination URI
  std::map<std::string, size_t> rules;    // DID rules of dialplan 1, counted by their attrs
};

struct Site {
  std::string name;                    // the tenant: the file is "container-NAME.conf"
  std::optional<std::string> content;  // nullopt: in sites-enabled only (a dangling link)
  bool enabled = false;
};

struct Snapshot {
  std::string fqdn;
  std::string bridge;  // the bridge's IPv4 address, every PBX's outbound proxy
  std::vector<Container> containers;
  std::vector<DomainRow> domains;
  std::vector<AttrRow> attrs;
  std::vector<DispatcherRow> dispatcher;
  std::map<std::string, size_t> rules;  // DID rules (dialplan 1) counted by attrs
  Loaded loaded;
  std::vector<Site> sites;  // tenant sites, by name
  // An enabled site that is not a tenant's, loaded before every tenant site,
  // and that serves HTTPS.
  bool default_https_site = false;
  // A site changed and Apache has not reloaded since.
  bool apache_reload_pending = false;
  // What Kamailio has loaded was not asked for (`loaded` is empty).
  bool loaded_skipped = false;
};

// What a gathering reads besides LXD's containers, the tables and the sites.
struct GatherScope {
  bool loaded = true;  // Kamailio's dumps
  // Only these containers' files; nullopt: every running container's.
  std::optional<std::vector<std::string>> files_of;
};

// Reads everything once; the four tables in one consistent read. A service
// that cannot be asked is an error; a cluster member that is not online is
// not: its containers are marked.
Result<Snapshot> Gather(const GatherScope& scope = {});

// Whether some container's address is worth asking LXD's DHCP leases for: a
// container that does not run and has no records of its own, while records
// of a name without a container exist (they may be its own, under the name
// it had before a rename that stopped half-way).
bool LeasesWanted(const Snapshot& snapshot);

// "lxc network list-leases NETWORK --format json": the address leased to
// each MAC address (lower case).
Result<std::map<std::string, std::string>> ParseLeases(std::string_view json);

// LXD's containers ("lxc list --format json"), and one of them by name
// (nullopt when LXD has none of that name).
Result<std::vector<Container>> ListContainers();
Result<std::optional<Container>> FindContainer(const std::string& name);

// Marks the containers whose member does not answer (pure): those LXD shows
// in error on a member; `statuses` (member name -> status) says why.
void MarkOfflineMembers(std::vector<Container>& containers,
                        const std::map<std::string, std::string>& statuses);

// ---- Parsers of the outside texts (pure) ----

// "lxc list --format json".
Result<std::vector<Container>> ParseLxdList(std::string_view json);
// "kamcmd domain.dump", "kamcmd dispatcher.list", "kamcmd dialplan.dump 1".
// Kamailio's "nothing loaded" replies count as empty; any other "error:"
// line is an error.
Result<std::vector<DomainRow>> ParseDomainDump(std::string_view text);
Result<std::vector<DispatcherRow>> ParseDispatcherList(std::string_view text);
Result<std::map<std::string, size_t>> ParseDialplanDump(std::string_view text);

// Whether Apache would use this enabled site as the default for HTTPS: it
// has a virtual host on port 443.
bool ServesHttps(std::string_view site_content);

}  // namespace zarn::inventory
