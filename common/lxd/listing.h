// LXD's containers as the tool reads them: the listing ("lxc list --format
// json") and its parsers, where a tenant's address is placed, the leases of
// LXD's DHCP server, what LXD makes of a network, and a file read from a
// running container. The listing and these reads run the client (LXD's or
// Incus's, client.h) by its full path (common/host/host_paths.h).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/host.h"
#include "common/util/result.h"

namespace zarn::lxd {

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

// What LXD makes of a network that tenants' devices are on: whether it
// addresses it (an IPv4 subnet of its own, so that it can pin a device's
// address and filter on it) and whether it has IPv6 too.
struct NetworkAddressing {
  bool known = false;  // LXD answered for its ipv4.address
  bool ipv4 = false;
  bool ipv6 = false;
  bool operator==(const NetworkAddressing&) const = default;
};

// "lxc list --format json", the addresses placed in `network` (pure; the
// error says what is wrong, and its callers name the listing).
Result<std::vector<Container>> ParseLxdList(std::string_view json, const IPv4Network& network);

// LXD's containers ("lxc list --format json"), and one of them by name
// (nullopt when LXD has none of that name), with their addresses placed in
// the tenant network; an error names the listing ("lxc list: ...").
Result<std::vector<Container>> ListContainers(const IPv4Network& network);
Result<std::optional<Container>> FindContainer(const std::string& name, const IPv4Network& network);
// The same one container, read by the same listing, where its absence is an
// error ("container not found") and a failed listing's is the run's own.
Result<Container> ListedContainer(const std::string& name, const IPv4Network& network);
// That listing of one container as LXD printed it (a list of instances
// whose names match); the error is the run's own.
Result<std::string> ListingOf(const std::string& name);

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
// The same, asking the cluster for its members' statuses only when some
// container is in error on a member: a healthy cluster costs no extra call.
Status MarkUnreachable(std::vector<Container>& containers);

// "lxc network list-leases NETWORK --format json": the address leased to
// each MAC address (lower case); the error as ParseLxdList's.
Result<std::map<std::string, std::string>> ParseLeases(std::string_view json);
// Those leases as LXD gives them now; nullopt when they cannot be read.
std::optional<std::map<std::string, std::string>> ReadLeases(const std::string& network);

// What LXD makes of the network: its ipv4.address, and its ipv6.address
// where it addresses IPv4 (a network LXD does not manage is not addressed).
NetworkAddressing ReadAddressing(const std::string& network);

// A file of a container ("lxc file pull NAME/PATH -"): no more than `limit`
// bytes of it (a longer file reads as its first bytes); nullopt when it
// cannot be read.
std::optional<std::string> ReadContainerFile(const std::string& name, std::string_view path,
                                             size_t limit);

}  // namespace zarn::lxd
