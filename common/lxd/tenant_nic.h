// A tenant's network device as the tool makes it: the address pinned in
// LXD's configuration (ipv4.address, which the tenant's root user cannot
// write), and LXD's filters on what leaves the device (the source MAC must
// be the device's, ARP and IPv4 sources the pinned address), with the
// bridge port isolated from the other tenants' ports.
//
// The address comes from the DHCP range of the device's network and is
// held by nobody: no container's configuration or report, no DHCP lease,
// no tenant row or dispatcher destination, and no reservation of a
// container LXD still lists. Reservations live in a table of the tool's
// own, one row per address (its primary key): two runs that pick one
// address at once, on one database node or on two of a Galera cluster,
// cannot both insert it (the second gets error 1062, or 1213 when the
// cluster certifies the first), and the loser takes the next free address.
// A reservation is made once the container exists, and read before LXD
// lists the containers, so a run never takes a reservation for stale whose
// container it has not been shown. Addresses never reserved are given
// before those of containers that are gone, so a new tenant does not
// come up at an address that records of a deleted one may still name.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/host.h"
#include "common/lxd/listing.h"
#include "common/util/result.h"

namespace zarn::tenant_nic {

// One DHCP range, inclusive, in host byte order.
struct AddressRange {
  uint32_t first = 0;
  uint32_t last = 0;
  bool operator==(const AddressRange&) const = default;
};
// LXD's ipv4.dhcp.ranges ("A-B" or several, comma-separated); "" is the
// whole network. A range outside the network is an error.
Result<std::vector<AddressRange>> ParseDhcpRanges(std::string_view text,
                                                  const IPv4Network& network);

// What holds addresses of the tenant network when one is chosen.
struct Holders {
  std::set<std::string> held;
  // Reservations whose container LXD no longer lists.
  std::set<std::string> released;
};

// The addresses a new tenant may get, in the order they are tried: those
// of the ranges that may be a tenant's (lxd::IsTenantAddress), are
// not `proxy` and are held by nobody, first those never reserved, then the
// released ones, each in ascending order. An error when there is none.
Result<std::vector<std::string>> Candidates(const IPv4Network& network,
                                            const std::vector<AddressRange>& ranges,
                                            const std::string& proxy, const Holders& holders);

// The key LXD applies to a running container only by replugging its
// device, which then has no address until a restart.
inline constexpr std::string_view kPortIsolation = "security.port_isolation";

// The NIC keys the tool sets on a tenant's device (the IPv6 filter only
// where the network has IPv6), each "true".
std::vector<std::string> FilterKeys(bool ipv6);

// The NIC keys the tool sets on a device of a network that LXD does not
// address (no IPv4 subnet of its own: a cluster's shared fabric, whose one
// DHCP server lies beyond the bridge), each "true": the MAC filter and the
// port isolation. LXD 5.0's IPv4 filter there drops the DHCP requests it
// would forward to that server, so the address stays the fabric's lease.
std::vector<std::string> FabricKeys();

// The keys of `wanted` that the container's device lacks (not "true").
std::vector<std::string> MissingKeys(const lxd::Container& container,
                                     const std::vector<std::string>& wanted);

inline constexpr std::string_view kCreateReservations =
    "CREATE TABLE IF NOT EXISTS zarn_address (address VARCHAR(45) NOT NULL PRIMARY KEY, uuid "
    "VARCHAR(64) NOT NULL, name VARCHAR(64) NOT NULL DEFAULT '')";

// Gives the stopped container `name` (just made, brought back, or moved)
// its pinned address and the filter keys before it starts, and reserves the
// address for it. The address its device is pinned to already is kept while
// nobody else holds it; else `preferred` (its address before a restore or
// a move, "" for none) when nobody else holds that, else a candidate.
// Records of the container's own identity (its tenant row and that did's
// dispatcher rows) do not count as another's. A device on a network that
// LXD does not address gets FabricKeys only: no pinned address, none
// reserved (the fabric's DHCP server, leasing by MAC, gives the address).
Status SecureNic(const std::string& name, const IPv4Network& network,
                 const std::string& preferred = "");

// Secures the device of a tenant that runs, without cutting its network:
// pins it to `address`, the address it has now (see lxd::PlaceAddress),
// and turns on LXD's filters, which apply without a replug; its port
// isolation waits for its next stop and start. Done only on proof read
// afresh: the container runs at that address alone, its identity has a
// tenant row (so that its own records are known), and no other container's
// configuration or report, no lease to another MAC and no reservation of a
// container LXD lists holds the address; it is reserved before LXD is told.
// A device that is pinned already gets the filters only if the container
// reports that address. Returns "" when done, else why the device is left as
// it is. The caller holds the tenant's lock.
Result<std::string> SecureRunningNic(const std::string& name, const IPv4Network& network,
                                     const std::string& address);

// Whether a stopped container's device is pinned already and lacks any of
// the keys (the IPv6 filter not counted: set where the network has IPv6
// together with the others).
bool WantsKeysAtStart(const lxd::Container& container);

// Before a stopped container starts: a device pinned already that lacks any
// of the keys gets them (SecureNic), port isolation among them. Whether it
// did.
Result<bool> SecureBeforeStart(const lxd::Container& container, const IPv4Network& network);

}  // namespace zarn::tenant_nic
