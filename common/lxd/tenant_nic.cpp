#include "common/lxd/tenant_nic.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "common/common.h"
#include "common/host/settings.h"
#include "common/lxd/client.h"
#include "common/lxd/instance.h"
#include "common/util/mysql.h"
#include "common/util/text.h"

namespace zarn::tenant_nic {
namespace {

using mysql::Param;

std::vector<std::string> SplitRanges(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    parts.emplace_back(TrimSpace(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) {
      return parts;
    }
    start = comma + 1;
  }
}

std::string Dotted(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                     address & 0xff);
}

Result<uint32_t> Parsed(std::string_view text) {
  auto host = ParseIPv4Network(std::string(TrimSpace(text)) + "/32");
  if (!host) {
    return failf("{} is not an IPv4 address", text);
  }
  return host->address;
}

// The address of a dispatcher destination "sip:ADDRESS:PORT;..."; "" when
// it has none.
std::string DestinationAddress(std::string_view destination) {
  if (!destination.starts_with("sip:")) {
    return "";
  }
  destination.remove_prefix(4);
  return std::string(destination.substr(0, destination.find_first_of(":;>")));
}

// One key of the device's network as LXD gives it ("" when not set).
Result<std::string> NetworkKey(const std::string& network, const std::string& key) {
  auto value = lxd::NetworkGet(network, key);
  if (!value) {
    return failf("failed to read {} of network {}: {}", key, network, value.error().message);
  }
  return value;
}

// How LXD addresses the device's network: its ipv4.address (the subnet,
// with LXD's own address on the bridge), and, where that addresses it and
// `with_ipv6`, whether its ipv6.address does too.
struct Addressing {
  std::string subnet;
  bool addressed = false;
  bool ipv6 = false;
};
Result<Addressing> ReadAddressing(const std::string& network, bool with_ipv6) {
  auto addresses = [](const std::string& value) { return !value.empty() && value != "none"; };
  Addressing addressing;
  TRY_ASSIGN(addressing.subnet, NetworkKey(network, "ipv4.address"));
  addressing.addressed = addresses(addressing.subnet);
  if (addressing.addressed && with_ipv6) {
    TRY_ASSIGN(auto ipv6, NetworkKey(network, "ipv6.address"));
    addressing.ipv6 = addresses(ipv6);
  }
  return addressing;
}

// The leases of the device's network.
Result<std::map<std::string, std::string>> Leases(const std::string& network) {
  auto leases = lxd::NetworkLeases(network);
  if (!leases) {
    return failf("failed to read the leases of network {}: {}", network, leases.error().message);
  }
  return lxd::Named("network list-leases", lxd::ParseLeases(*leases));
}

struct Reservation {
  std::string address;
  std::string uuid;
};

// The reservations, then every other record of an address but the
// container's own: a tenant row of its identity, and the dispatcher rows of
// that row's did.
Status ReadRecords(mysql::Connection& db, const std::string& own_uuid,
                   std::vector<Reservation>& reservations, std::set<std::string>& held) {
  auto rows = [&](std::string_view sql, auto each) -> Status {
    auto prepared = mysql::Statement::Prepare(db, sql);
    if (!prepared && mysql::ErrorNumber(prepared.error()) == mysql::kNoSuchTable) {
      return {};  // a host from before the table: nothing recorded there
    }
    TRY_ASSIGN(auto statement, std::move(prepared));
    TRY(statement.Execute());
    for (;;) {
      TRY_ASSIGN(bool next, statement.Next());
      if (!next) {
        return {};
      }
      TRY(each(statement));
    }
  };
  TRY(rows("SELECT address, uuid FROM zarn_address", [&](mysql::Statement& row) -> Status {
    TRY_ASSIGN(auto address, row.Text(0));
    TRY_ASSIGN(auto uuid, row.Text(1));
    reservations.push_back({std::string(address), std::string(uuid)});
    return {};
  }));
  std::set<std::string> own_dids;
  TRY(rows("SELECT did, uuid, address FROM zarn_tenant", [&](mysql::Statement& row) -> Status {
    TRY_ASSIGN(auto did, row.Int(0));
    TRY_ASSIGN(auto uuid, row.Text(1));
    TRY_ASSIGN(auto address, row.Text(2));
    if (uuid == own_uuid) {
      own_dids.insert(std::to_string(did));
    } else {
      held.insert(std::string(address));
    }
    return {};
  }));
  return rows("SELECT setid, destination FROM dispatcher", [&](mysql::Statement& row) -> Status {
    TRY_ASSIGN(auto setid, row.Text(0));
    TRY_ASSIGN(auto destination, row.Text(1));
    if (!own_dids.contains(std::string(setid))) {
      held.insert(DestinationAddress(destination));
    }
    return {};
  });
}

// Takes `address` for the container (a released reservation only from the
// container that no longer exists); false when another run got it first.
Result<bool> Take(mysql::Connection& db, const std::string& address,
                  const std::string* released_from, const std::string& uuid,
                  const std::string& name) {
  auto lost = [](const Error& error) {
    const unsigned number = mysql::ErrorNumber(error);
    return number == mysql::kDuplicateEntry || number == mysql::kDeadlock;
  };
  auto attempt = [&]() -> Status {
    TRY_ASSIGN(auto transaction, mysql::Transaction::Begin(db));
    if (released_from) {
      // Only the reservation of the container that is gone: when another
      // run took it first, nothing is removed and the insert below fails.
      TRY_ASSIGN(auto remove, mysql::Statement::Prepare(
                                  db, "DELETE FROM zarn_address WHERE address = ? AND uuid = ?"));
      TRY(remove.Execute({Param::Text(address), Param::Text(*released_from)}));
    }
    TRY_ASSIGN(auto insert,
               mysql::Statement::Prepare(
                   db, "INSERT INTO zarn_address (address, uuid, name) VALUES (?, ?, ?)"));
    TRY(insert.Execute({Param::Text(address), Param::Text(uuid), Param::Text(name)}));
    return transaction.Commit();
  };
  if (auto done = attempt(); !done) {
    if (lost(done.error())) {
      return false;
    }
    return std::unexpected(done.error());
  }
  return true;
}

// Reserves an address for the container and returns it: the one its device
// is pinned to while nobody else holds it, else one of the candidates,
// `preferred` first.
Result<std::string> Reserve(const lxd::Container& container, const IPv4Network& network,
                            const std::vector<AddressRange>& ranges, const std::string& gateway,
                            const std::string& preferred, const std::set<std::string>& refused) {
  TRY_ASSIGN(auto db, OpenDB());
  TRY(db.Exec(kCreateReservations));
  std::vector<Reservation> reservations;
  Holders holders;
  holders.held.insert(gateway);
  holders.held.insert(refused.begin(), refused.end());
  TRY(ReadRecords(db, container.uuid, reservations, holders.held));
  // Listed after the reservations were read: each of them was made once its
  // container existed, so its container is in this listing unless it is gone.
  TRY_ASSIGN(auto containers, lxd::ListContainers(network));
  std::set<std::string> listed;
  for (const auto& other : containers) {
    listed.insert(other.uuid);
    if (other.uuid == container.uuid) {
      continue;
    }
    holders.held.insert(other.pinned_address);
    holders.held.insert(other.nic_addresses.begin(), other.nic_addresses.end());
  }
  TRY_ASSIGN(auto leased, Leases(container.network));
  for (const auto& [hwaddr, address] : leased) {
    if (hwaddr != container.hwaddr) {
      holders.held.insert(address);
    }
  }
  std::map<std::string, std::string> released_from;  // address -> the gone container's uuid
  std::set<std::string> own;
  for (const auto& reservation : reservations) {
    if (reservation.uuid == container.uuid) {
      own.insert(reservation.address);
    } else if (listed.contains(reservation.uuid)) {
      holders.held.insert(reservation.address);
    } else {
      holders.released.insert(reservation.address);
      released_from[reservation.address] = reservation.uuid;
    }
  }
  TRY_ASSIGN(auto proxy, ProxyAddress());
  auto free = [&](const std::string& address) {
    return !address.empty() && lxd::IsTenantAddress(network, address) && address != proxy &&
           !holders.held.contains(address);
  };
  std::vector<std::string> tried;
  if (free(container.pinned_address)) {
    tried.push_back(container.pinned_address);
  }
  for (const auto& address : own) {
    if (free(address)) {
      tried.push_back(address);
    }
  }
  if (free(preferred)) {
    tried.push_back(preferred);
  }
  auto candidates = Candidates(network, ranges, proxy, holders);
  if (!candidates && tried.empty()) {
    return std::unexpected(candidates.error());
  }
  if (candidates) {
    tried.insert(tried.end(), candidates->begin(), candidates->end());
  }
  for (const auto& address : tried) {
    if (own.contains(address)) {
      return address;
    }
    auto released = released_from.find(address);
    TRY_ASSIGN(bool taken,
               Take(db, address, released == released_from.end() ? nullptr : &released->second,
                    container.uuid, container.name));
    if (taken) {
      return address;
    }
  }
  return failf("no free address left in the DHCP range of network {}: other runs took the last",
               container.network);
}

// Gives back this container's reservation of `address`.
Status Unreserve(const std::string& address, const std::string& uuid) {
  TRY_ASSIGN(auto db, OpenDB());
  TRY_ASSIGN(auto remove, mysql::Statement::Prepare(
                              db, "DELETE FROM zarn_address WHERE address = ? AND uuid = ?"));
  return remove.Execute({Param::Text(address), Param::Text(uuid)});
}

// Sets KEY=VALUE `pairs` on the container's network device; one from the
// profile becomes the container's own, with these keys.
Status SetDeviceKeys(const lxd::Container& container, const std::vector<std::string>& pairs) {
  return container.nic_own ? lxd::DeviceSet(container.name, container.nic_name, pairs)
                           : lxd::DeviceOverride(container.name, container.nic_name, pairs);
}

// LXD's refusal of an address that a device it does not show this client
// holds (an instance of another project on the same network).
constexpr std::string_view kHeldElsewhere = "already defined on another NIC";
constexpr int kHeldElsewhereTries = 16;

}  // namespace

Result<std::vector<AddressRange>> ParseDhcpRanges(std::string_view text,
                                                  const IPv4Network& network) {
  const uint32_t mask = network.prefix == 0 ? 0 : ~uint32_t{0} << (32 - network.prefix);
  const uint32_t base = network.address & mask;
  if (TrimSpace(text).empty()) {
    return std::vector<AddressRange>{{base, base | ~mask}};
  }
  std::vector<AddressRange> ranges;
  for (const auto& part : SplitRanges(text)) {
    const size_t dash = part.find('-');
    if (dash == std::string::npos) {
      return failf("DHCP range {} is not FIRST-LAST", part);
    }
    TRY_ASSIGN(uint32_t first, Parsed(std::string_view(part).substr(0, dash)));
    TRY_ASSIGN(uint32_t last, Parsed(std::string_view(part).substr(dash + 1)));
    if (first > last || (first & mask) != base || (last & mask) != base) {
      return failf("DHCP range {} is not inside the tenant network {}", part, network.Text());
    }
    ranges.push_back({first, last});
  }
  return ranges;
}

Result<std::vector<std::string>> Candidates(const IPv4Network& network,
                                            const std::vector<AddressRange>& ranges,
                                            const std::string& proxy, const Holders& holders) {
  std::set<uint32_t> fresh;
  std::set<uint32_t> released;
  for (const auto& range : ranges) {
    for (uint64_t number = range.first; number <= range.last; ++number) {
      const std::string address = Dotted(static_cast<uint32_t>(number));
      if (!lxd::IsTenantAddress(network, address) || address == proxy ||
          holders.held.contains(address)) {
        continue;
      }
      (holders.released.contains(address) ? released : fresh).insert(static_cast<uint32_t>(number));
    }
  }
  if (fresh.empty() && released.empty()) {
    std::vector<std::string> shown;
    for (const auto& range : ranges) {
      shown.push_back(Dotted(range.first) + "-" + Dotted(range.last));
    }
    return failf("no free address left in the tenant network's DHCP range {}",
                 fmt::join(shown, ","));
  }
  std::vector<std::string> candidates;
  for (const auto* part : {&fresh, &released}) {
    for (uint32_t number : *part) {
      candidates.push_back(Dotted(number));
    }
  }
  return candidates;
}

std::vector<std::string> FilterKeys(bool ipv6) {
  std::vector<std::string> keys{"security.mac_filtering", "security.ipv4_filtering"};
  if (ipv6) {
    keys.push_back("security.ipv6_filtering");
  }
  keys.push_back("security.port_isolation");
  return keys;
}

std::vector<std::string> FabricKeys() {
  return {"security.mac_filtering", "security.port_isolation"};
}

std::vector<std::string> MissingKeys(const lxd::Container& container,
                                     const std::vector<std::string>& wanted) {
  std::vector<std::string> missing;
  for (const auto& key : wanted) {
    auto it = container.nic_security.find(key);
    if (it == container.nic_security.end() || it->second != "true") {
      missing.push_back(key);
    }
  }
  return missing;
}

Status SecureNic(const std::string& name, const IPv4Network& network,
                 const std::string& preferred) {
  TRY_ASSIGN(auto found, lxd::FindContainer(name, network));
  if (!found) {
    return failf("container {} not found", name);
  }
  const lxd::Container& container = *found;
  if (container.uuid.empty()) {
    return failf("container {} has no volatile.uuid", name);
  }
  if (container.nic_name.empty() || container.network.empty()) {
    return failf("container {} has no network device on a network of LXD's", name);
  }
  TRY_ASSIGN(const auto addressing, ReadAddressing(container.network, /*with_ipv6=*/true));
  if (!addressing.addressed) {
    // Pinned and IPv4-filtered there, the device gets no DHCP answer at its
    // next start: the fabric's lease (by MAC, kept by a move) is the address.
    std::vector<std::string> pairs;
    for (const auto& key : MissingKeys(container, FabricKeys())) {
      pairs.push_back(key + "=true");
    }
    if (pairs.empty()) {
      return {};
    }
    if (auto set = SetDeviceKeys(container, pairs); !set) {
      return failf("failed to filter the network device of container {}: {}", name,
                   set.error().message);
    }
    return {};
  }
  const auto keys = FilterKeys(addressing.ipv6);
  TRY_ASSIGN(auto text, NetworkKey(container.network, "ipv4.dhcp.ranges"));
  TRY_ASSIGN(auto ranges, ParseDhcpRanges(text, network));
  // LXD's own address on the bridge is never a tenant's either.
  const std::string gateway = addressing.subnet.substr(0, addressing.subnet.find('/'));
  // A device LXD does not list here (another project's) may hold the
  // address: LXD refuses it, and the next free one is tried.
  std::set<std::string> refused;
  for (int tries = 1;; ++tries) {
    TRY_ASSIGN(auto address, Reserve(container, network, ranges, gateway, preferred, refused));
    std::vector<std::string> pairs;
    if (address != container.pinned_address) {
      pairs.push_back("ipv4.address=" + address);
    }
    for (const auto& key : MissingKeys(container, keys)) {
      pairs.push_back(key + "=true");
    }
    if (pairs.empty()) {
      return {};
    }
    auto set = SetDeviceKeys(container, pairs);
    if (set) {
      return {};
    }
    if (address != container.pinned_address && tries < kHeldElsewhereTries &&
        set.error().message.find(kHeldElsewhere) != std::string::npos) {
      refused.insert(address);
      TRY(Unreserve(address, container.uuid));
      continue;
    }
    return failf("failed to pin the network device of container {}: {}", name, set.error().message);
  }
}

namespace {

// Why `address` is not the running container `self`'s alone, as the
// listing, the leases and the reservations show it ("" when it is); whether
// a reservation of it is the container's own already, and which gone
// container's (its uuid) is left.
struct Claim {
  std::string held_by;
  bool own = false;
  std::string released_from;
};

Result<Claim> ClaimOf(const lxd::Container& self, const std::string& address,
                      const std::vector<lxd::Container>& containers,
                      const std::vector<Reservation>& reservations) {
  Claim claim;
  std::map<std::string, std::string> listed;  // uuid -> name
  std::map<std::string, std::string> by_mac;
  for (const auto& other : containers) {
    listed[other.uuid] = other.name;
    by_mac[other.hwaddr] = other.name;
    if (other.uuid == self.uuid) {
      continue;
    }
    const auto& reported = other.nic_addresses;
    if (other.pinned_address == address) {
      claim.held_by =
          fmt::format("the device of container {} is pinned to {} too", other.name, address);
    } else if (std::find(reported.begin(), reported.end(), address) != reported.end()) {
      claim.held_by = fmt::format("container {} reports {} too", other.name, address);
    }
    if (!claim.held_by.empty()) {
      return claim;
    }
  }
  TRY_ASSIGN(auto leased, Leases(self.network));
  for (const auto& [hwaddr, leased_address] : leased) {
    if (hwaddr != self.hwaddr && leased_address == address) {
      auto owner = by_mac.find(hwaddr);
      claim.held_by = owner == by_mac.end()
                          ? fmt::format("LXD's DHCP server leases {} to {} too", address, hwaddr)
                          : fmt::format("LXD's DHCP server leases {} to container {} too", address,
                                        owner->second);
      return claim;
    }
  }
  for (const auto& reservation : reservations) {
    if (reservation.address != address) {
      continue;
    }
    if (reservation.uuid == self.uuid) {
      claim.own = true;
    } else if (auto other = listed.find(reservation.uuid); other != listed.end()) {
      claim.held_by = fmt::format("{} is reserved for container {} too", address, other->second);
      return claim;
    } else {
      claim.released_from = reservation.uuid;
    }
  }
  return claim;
}

// Whether the tenant table has a row of this identity.
Result<bool> HasTenantRow(mysql::Connection& db, const std::string& uuid) {
  auto prepared = mysql::Statement::Prepare(db, "SELECT did FROM zarn_tenant WHERE uuid = ?");
  if (!prepared && mysql::ErrorNumber(prepared.error()) == mysql::kNoSuchTable) {
    return false;
  }
  TRY_ASSIGN(auto statement, std::move(prepared));
  TRY(statement.Execute({Param::Text(uuid)}));
  return statement.Next();
}

}  // namespace

Result<std::string> SecureRunningNic(const std::string& name, const IPv4Network& network,
                                     const std::string& address) {
  TRY_ASSIGN(auto db, OpenDB());
  TRY(db.Exec(kCreateReservations));
  // The reservations before the listing, as a launch reads them: each was
  // made once its container existed, so that container is listed below
  // unless it is gone.
  std::vector<Reservation> reservations;
  std::set<std::string> records;
  TRY(ReadRecords(db, "", reservations, records));
  TRY_ASSIGN(auto containers, lxd::ListContainers(network));
  auto self = std::find_if(containers.begin(), containers.end(),
                           [&](const lxd::Container& c) { return c.name == name; });
  if (self == containers.end()) {
    return std::string("its container is gone");
  }
  if (self->uuid.empty() || self->nic_name.empty() || self->network.empty()) {
    return std::string("LXD shows no identity or network device of it");
  }
  if (self->state != "RUNNING") {
    return std::string("it no longer runs");
  }
  if (self->address != address || self->reported_address != address) {
    return fmt::format("it reports {}, not {}",
                       self->reported_address.empty() ? "no address" : self->reported_address,
                       address);
  }
  if (!self->extra_addresses.empty()) {
    return fmt::format("it reports more addresses in the tenant network ({})",
                       fmt::join(self->extra_addresses, ", "));
  }
  TRY_ASSIGN(const auto addressing, ReadAddressing(self->network, /*with_ipv6=*/true));
  const bool addressed = addressing.addressed;
  std::vector<std::string> pairs;
  bool reserved = false;
  // On a network LXD does not address, the MAC filter alone (live too).
  if (addressed && self->pinned_address.empty()) {
    TRY_ASSIGN(bool known, HasTenantRow(db, self->uuid));
    if (!known) {
      return std::string("its identity has no tenant row yet, so its own records are not known");
    }
    TRY_ASSIGN(auto claim, ClaimOf(*self, address, containers, reservations));
    if (!claim.held_by.empty()) {
      return claim.held_by;
    }
    if (!claim.own) {
      TRY_ASSIGN(bool taken,
                 Take(db, address, claim.released_from.empty() ? nullptr : &claim.released_from,
                      self->uuid, name));
      if (!taken) {
        return fmt::format("another run reserved {} meanwhile", address);
      }
      reserved = true;
    }
    pairs.push_back("ipv4.address=" + address);
  }
  const auto keys = addressed ? FilterKeys(addressing.ipv6) : FabricKeys();
  for (const auto& key : MissingKeys(*self, keys)) {
    if (key != kPortIsolation) {
      pairs.push_back(key + "=true");
    }
  }
  if (pairs.empty()) {
    return std::string();
  }
  if (auto set = SetDeviceKeys(*self, pairs); !set) {
    if (reserved) {
      TRY(Unreserve(address, self->uuid));
    }
    if (set.error().message.find(kHeldElsewhere) != std::string::npos) {
      return fmt::format("LXD refuses {}: a device it does not list here holds it", address);
    }
    return failf("failed to secure the network device of container {}: {}", name,
                 set.error().message);
  }
  return std::string();
}

bool WantsKeysAtStart(const lxd::Container& container) {
  return container.state == "STOPPED" && !container.pinned_address.empty() &&
         !MissingKeys(container, FilterKeys(false)).empty();
}

Result<bool> SecureBeforeStart(const lxd::Container& container, const IPv4Network& network) {
  if (!WantsKeysAtStart(container)) {
    // An unpinned device with the MAC filter and without port isolation:
    // what check --fix leaves of a running tenant on a network LXD does not
    // address (a cluster's fabric), whose isolation waits for this start.
    const auto mac = container.nic_security.find("security.mac_filtering");
    if (container.state != "STOPPED" || !container.pinned_address.empty() ||
        container.network.empty() || mac == container.nic_security.end() || mac->second != "true" ||
        MissingKeys(container, FabricKeys()).empty()) {
      return false;
    }
    TRY_ASSIGN(const auto addressing, ReadAddressing(container.network, /*with_ipv6=*/false));
    if (addressing.addressed) {
      return false;
    }
  }
  TRY(SecureNic(container.name, network));
  return true;
}

}  // namespace zarn::tenant_nic
