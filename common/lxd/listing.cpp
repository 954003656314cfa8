/*
 * Turns the JSON that the client prints into Container records and settles which address stands
 * for the tenant. A listing runs through RunListing into ParseLxdList, which reads an instance's
 * network devices first and then calls PlaceAddress, since that works from the addresses and the
 * pin found there. The parsers take plain text and run nothing, so they work on a listing from
 * elsewhere too. MarkUnreachable is a second pass over containers already listed. Nothing is kept
 * between calls. Listings report failures as errors, while the reads of leases, network keys and
 * container files give nullopt.
 */
#include "common/lxd/listing.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/host/host_paths.h"
#include "common/host/rules.h"
#include "common/host/system.h"
#include "common/lxd/client.h"
#include "common/lxd/cluster.h"
#include "common/util/json.h"
#include "common/util/text.h"

namespace zarn::lxd {
namespace {

using Json = nlohmann::ordered_json;

std::string Upper(std::string text) {
  for (char& c : text) {
    // The cast to unsigned char is needed because toupper is undefined for a negative char, which
    // a byte above 127 can be.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// The global IPv4 addresses of the network devices LXD attached: each NIC
// device of the expanded configuration (the container's own and its
// profiles'), found among the interfaces of its state by the host side of
// the pair LXD made (volatile.DEVICE.host_name, which LXD reports as the
// interface's host_name). An interface the container made itself (a bridge,
// a tunnel, a renamed one) has no such host side, whatever its name. Without
// the volatile key, the interface of the device's name that has a host side.
std::vector<std::string> NicAddresses(const Json& instance) {
  const Json& config = MemberOf(instance, "expanded_config");
  const Json& devices = MemberOf(instance, "expanded_devices");
  const Json& network = MemberOf(MemberOf(instance, "state"), "network");
  std::vector<std::string> addresses;
  if (!devices.is_object() || !network.is_object()) {
    return addresses;
  }
  for (const auto& [device_name, device] : devices.items()) {
    if (TextOf(device, "type") != "nic") {
      continue;
    }
    const std::string host_key = "volatile." + device_name + ".host_name";
    // For a device eth0 the key is volatile.eth0.host_name, and its value is compared with the
    // host_name of the interfaces in the state.
    const std::string host_side = TextOf(config, host_key.c_str());
    std::string inside = TextOf(device, "name");
    if (inside.empty()) {
      inside = device_name;
    }
    for (const auto& [interface_name, interface] : network.items()) {
      const std::string reported = TextOf(interface, "host_name");
      // With a known host side the interface's name plays no part, so a renamed interface is still
      // found. Without one, the name must match and the interface must report some host side,
      // which keeps out an interface the container made under the device's name.
      const bool attached =
          host_side.empty() ? !reported.empty() && interface_name == inside : reported == host_side;
      if (!attached) {
        continue;
      }
      const Json& list = MemberOf(interface, "addresses");
      if (!list.is_array()) {
        break;
      }
      for (const auto& address : list) {
        // Leaves out IPv6 and link-local or loopback addresses, so PlaceAddress deals with global
        // IPv4 alone.
        if (TextOf(address, "family") == "inet" && TextOf(address, "scope") == "global") {
          addresses.push_back(TextOf(address, "address"));
        }
      }
      // A device has one interface, so the search ends at the first match and goes on with the
      // next device.
      break;
    }
  }
  return addresses;
}

// The container's network device (the first NIC in LXD's order): its MAC
// address and its network.
void ReadNic(const Json& devices, const Json& config, Container& container) {
  if (!devices.is_object()) {
    return;
  }
  // ordered_json iterates in the order of the text, which is what makes the first NIC here LXD's
  // first; the default json type would sort the keys by name.
  for (const auto& [device_name, device] : devices.items()) {
    if (TextOf(device, "type") != "nic") {
      continue;
    }
    // A NIC names its network either by "network" or, when attached straight to a bridge, by
    // "parent"; the first wins when both are there.
    container.network = TextOf(device, "network");
    if (container.network.empty()) {
      container.network = TextOf(device, "parent");
    }
    container.hwaddr = TextOf(config, ("volatile." + device_name + ".hwaddr").c_str());
    // The pin comes from this first NIC, while NicAddresses gathers addresses from all NIC
    // devices.
    container.pinned_address = TextOf(device, "ipv4.address");
    container.nic_name = device_name;
    if (device.is_object()) {
      for (const auto& [key, value] : device.items()) {
        if (key.starts_with("security.") && value.is_string()) {
          container.nic_security[key] = value.get<std::string>();
        }
      }
    }
    // Lower case matches the keys that ParseLeases builds, so a MAC address from either source
    // compares as plain text.
    std::transform(container.hwaddr.begin(), container.hwaddr.end(), container.hwaddr.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return;
  }
}

// The size of the device mounted at "/" (the container's own, else the
// profile's as LXD expands it).
std::string RootDiskSize(const Json& devices) {
  if (!devices.is_object()) {
    return "";
  }
  for (const auto& [device_name, device] : devices.items()) {
    if (TextOf(device, "type") == "disk" && TextOf(device, "path") == "/") {
      // Ends the search even when the size is empty: a root disk without a size reads the same as
      // no root disk.
      return TextOf(device, "size");
    }
  }
  return "";
}

// LXD's listing as printed; the error is the run's own.
Result<std::string> RunListing(const std::vector<std::string>& args) {
  TRY_ASSIGN(const ClientProgram client, Client());
  // Standard output alone is captured, so that messages on standard error do not end up inside the
  // JSON.
  auto listing = Sys().Run(client.path, args, Capture::kStdout);
  if (!listing.status) {
    return std::unexpected(listing.status.error());
  }
  return std::move(listing.output);
}

// An empty name lists everything. Otherwise the filter is an anchored pattern: ^web1$ does not
// also bring in web10. Callers that want one container still compare the name themselves.
std::vector<std::string> ListingArgs(const std::string& name) {
  std::vector<std::string> args{"list", "--format", "json"};
  if (!name.empty()) {
    args.push_back("^" + name + "$");
  }
  return args;
}

Result<std::vector<Container>> List(const std::string& name, const IPv4Network& network) {
  auto listing = RunListing(ListingArgs(name));
  if (!listing) {
    return failf("{} list: {}", ClientName(), listing.error().message);
  }
  return Named("list", ParseLxdList(*listing, network));
}

}  // namespace

bool IsTenantAddress(const IPv4Network& network, const std::string& address) {
  if (!network.Contains(address)) {
    return false;
  }
  // Parsing the address as a /32 is a way to get its 32-bit number for the comparisons below.
  auto host = ParseIPv4Network(address + "/32");
  if (!host) {
    return false;
  }
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0.
  // network.address may carry host bits, so the base is computed: for a /24 whose host is .1, the
  // mask clears the last byte, base is .0 and broadcast .255. Those two and .1 are refused, and
  // .20 passes.
  const uint32_t mask = network.prefix == 0 ? 0 : ~uint32_t{0} << (32 - network.prefix);
  const uint32_t base = network.address & mask;
  const uint32_t broadcast = base | ~mask;
  const bool own = host->address == base || host->address == broadcast;
  return network.prefix >= 31 || (!own && host->address != network.address);
}

// Clears its four results first, so it can run again on the same container, for instance with
// another network. It reads nic_addresses and pinned_address, which must be filled before.
void PlaceAddress(Container& container, const IPv4Network& network) {
  container.address.clear();
  container.stray_address.clear();
  container.reported_address.clear();
  container.extra_addresses.clear();
  std::vector<std::string> not_a_tenants;  // in the network, but its own or the host's
  for (const auto& address : container.nic_addresses) {
    if (!IsTenantAddress(network, address)) {
      if (network.Contains(address)) {
        not_a_tenants.push_back(address);
      }
      continue;
    }
    if (container.reported_address.empty()) {
      container.reported_address = address;
    } else {
      container.extra_addresses.push_back(address);
    }
  }
  // The network's own and the host's addresses count as extras beside a tenant address. In a /24
  // with the host at .1, a NIC showing .20, .1 and .21 gives reported .20 and extras .21, .1, in
  // that order.
  if (!container.reported_address.empty()) {
    container.extra_addresses.insert(container.extra_addresses.end(), not_a_tenants.begin(),
                                     not_a_tenants.end());
  }
  // A usable pin wins over what the container reports: pinned .50 and reported .20 give address
  // .50, with .20 left in reported_address for comparison. While the NICs show no address the
  // result stays empty, and the return means a pinned container gets no stray address. A pin
  // outside the tenant network is passed over.
  if (!container.pinned_address.empty() && IsTenantAddress(network, container.pinned_address)) {
    if (!container.nic_addresses.empty()) {
      container.address = container.pinned_address;
    }
    return;
  }
  container.address = container.reported_address;
  if (container.address.empty() && !container.nic_addresses.empty()) {
    container.stray_address = container.nic_addresses.front();
  }
}

Result<std::vector<Container>> ParseLxdList(std::string_view json, const IPv4Network& network) {
  // With exceptions off, malformed text yields a discarded value, which is no array and so ends in
  // the same error as JSON of the wrong shape.
  Json list = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) {
    return fail("not a JSON list of instances");
  }
  std::vector<Container> containers;
  for (const auto& instance : list) {
    Container container;
    container.name = TextOf(instance, "name");
    // One nameless instance fails the whole listing instead of being dropped, so a caller does not
    // mistake a partial list for a full one.
    if (container.name.empty()) {
      return fail("an instance without a name");
    }
    container.state = Upper(TextOf(instance, "status"));
    // The null value that member returns by reference for a missing key; it has to outlive those
    // references, so it is declared beside the lambda.
    const Json empty;
    auto member = [&](const char* key) -> const Json& {
      auto it = instance.find(key);
      return it == instance.end() ? empty : *it;
    };
    container.nic_addresses = NicAddresses(instance);
    const Json& config = member("expanded_config");
    container.memory = TextOf(config, "limits.memory");
    container.memory_enforce = TextOf(config, "limits.memory.enforce");
    container.cpu_allowance = TextOf(config, "limits.cpu.allowance");
    container.processes = TextOf(config, "limits.processes");
    container.disk_size = RootDiskSize(member("expanded_devices"));
    ReadNic(member("expanded_devices"), config, container);
    // "devices" holds the container's own devices and "expanded_devices" also the profiles'.
    // ReadNic must have run, as it sets nic_name.
    if (const Json& own = member("devices"); own.is_object() && !container.nic_name.empty()) {
      container.nic_own = own.contains(container.nic_name);
    }
    container.uuid = TextOf(config, "volatile.uuid");
    // Read from the container's own configuration, not the expanded one, so a key set in a profile
    // does not turn its containers into backup copies.
    container.backup_of = TextOf(member("config"), std::string(kBackupOfKey).c_str());
    if (const Json& snapshots = member("snapshots"); snapshots.is_array()) {
      for (const auto& snapshot : snapshots) {
        std::string name = TextOf(snapshot, "name");
        // Some versions of LXD name a snapshot with its container's name.
        if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
          // For web1/snap0 the slash is at 4, so five characters go and snap0 remains.
          name.erase(0, slash + 1);
        }
        if (!name.empty()) {
          container.snapshots.push_back(std::move(name));
        }
      }
    }
    PlaceAddress(container, network);
    // A single host shows "none" (or nothing) where a cluster names the member.
    container.location = TextOf(instance, "location");
    // An empty location is how MarkOfflineMembers and MarkUnreachable recognise a container to
    // pass over.
    if (container.location == "none") {
      container.location.clear();
    }
    containers.push_back(std::move(container));
  }
  return containers;
}

Result<std::vector<Container>> ListContainers(const IPv4Network& network) {
  return List("", network);
}

// Absence is a success holding nullopt, so callers can tell it from a listing that failed.
Result<std::optional<Container>> FindContainer(const std::string& name,
                                               const IPv4Network& network) {
  TRY_ASSIGN(auto containers, List(name, network));
  for (auto& container : containers) {
    if (container.name == name) {
      return std::move(container);
    }
  }
  return std::nullopt;
}

Result<std::string> ListingOf(const std::string& name) {
  return RunListing(ListingArgs(name));
}

// Three outcomes besides an error: nullopt when the name is not listed, true for an accepted
// spelling, and false for a missing key or another value. The expanded configuration is read, so
// protection set in a profile counts.
Result<std::optional<bool>> ParseDeleteProtected(std::string_view json, const std::string& name) {
  const Json list = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) {
    return fail("not a JSON list of instances");
  }
  for (const auto& instance : list) {
    if (TextOf(instance, "name") != name) {
      continue;
    }
    std::string value =
        TextOf(MemberOf(instance, "expanded_config"), std::string(kDeleteProtectionKey).c_str());
    // Lower-casing first lets True or YES pass as well.
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value == "true" || value == "1" || value == "yes" || value == "on";
  }
  return std::nullopt;
}

Result<std::optional<bool>> DeleteProtected(const std::string& name) {
  TRY_ASSIGN(const std::string listing, Named("list", ListingOf(name)));
  return Named("list", ParseDeleteProtected(listing, name));
}

Result<Container> ListedContainer(const std::string& name, const IPv4Network& network) {
  // Unlike List, this hands on the run's own error without the listing's name; a parse error does
  // go through Named.
  TRY_ASSIGN(auto listing, ListingOf(name));
  TRY_ASSIGN(auto containers, Named("list", ParseLxdList(listing, network)));
  for (auto& container : containers) {
    if (container.name == name) {
      return std::move(container);
    }
  }
  return fail("container not found");
}

void MarkOfflineMembers(std::vector<Container>& containers,
                        const std::map<std::string, std::string>& statuses) {
  for (auto& container : containers) {
    if (container.location.empty()) {
      continue;
    }
    auto status = statuses.find(container.location);
    // Set for containers in other states too; a member missing from the map gives an empty status.
    // The offline flag beside it depends on the container's ERROR state alone, even if the
    // member's status says Online.
    container.member_status = status == statuses.end() ? "" : status->second;
    container.member_offline = container.state == "ERROR";
  }
}

Status MarkUnreachable(std::vector<Container>& containers) {
  const bool doubtful = std::any_of(containers.begin(), containers.end(), [](const Container& c) {
    return !c.location.empty() && c.state == "ERROR";
  });
  // Without a doubtful container the function returns before any marking, so member_status stays
  // as it was.
  if (!doubtful) {
    return {};
  }
  // If the members cannot be read, the error is returned and no container has been changed.
  TRY_ASSIGN(const auto members, ClusterMembers());
  std::map<std::string, std::string> statuses;
  for (const auto& member : members) {
    statuses[member.name] = member.status;
  }
  MarkOfflineMembers(containers, statuses);
  return {};
}

Result<std::map<std::string, std::string>> ParseLeases(std::string_view json) {
  Json list = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) {
    return fail("not a JSON list of leases");
  }
  std::map<std::string, std::string> leases;
  for (const auto& lease : list) {
    std::string hwaddr = TextOf(lease, "hwaddr");
    std::string address = TextOf(lease, "address");
    // A lease without a MAC address, or whose address fails the IPv4 check, is skipped without
    // failing the rest.
    if (hwaddr.empty() || !IPv4Val(address)) {
      continue;
    }
    std::transform(hwaddr.begin(), hwaddr.end(), hwaddr.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // When a MAC address has several leases, the last one in the list stays.
    leases[hwaddr] = address;
  }
  return leases;
}

// An empty map means the network has no usable leases, while nullopt means the client could not be
// found or run, or its output not parsed.
std::optional<std::map<std::string, std::string>> ReadLeases(const std::string& network) {
  auto client = Client();
  if (!client) {
    return std::nullopt;
  }
  auto run = Sys().Run(client->path, {"network", "list-leases", network, "--format", "json"},
                       Capture::kStdout);
  if (!run.status) {
    return std::nullopt;
  }
  auto leases = ParseLeases(run.output);
  if (!leases) {
    return std::nullopt;
  }
  return std::move(*leases);
}

namespace {

// One key of a network as LXD gives it; nullopt when LXD cannot tell (a
// network it does not manage).
std::optional<std::string> NetworkKey(const std::string& network, const std::string& key) {
  auto client = Client();
  if (!client) {
    return std::nullopt;
  }
  auto run = Sys().Run(client->path, {"network", "get", network, key}, Capture::kStdout);
  if (!run.status) {
    return std::nullopt;
  }
  // Trims the line end. A key that is not set becomes an empty string, which ReadAddressing keeps
  // apart from nullopt.
  return std::string(TrimSpace(run.output));
}

}  // namespace

NetworkAddressing ReadAddressing(const std::string& network) {
  // An absent, empty or "none" value counts as not addressed.
  auto addressed = [](const std::optional<std::string>& value) {
    return value && !value->empty() && *value != "none";
  };
  NetworkAddressing addressing;
  const auto ipv4 = NetworkKey(network, "ipv4.address");
  addressing.known = ipv4.has_value();
  addressing.ipv4 = addressed(ipv4);
  // The second client call is made only when IPv4 is addressed, so ipv6 false beside ipv4 false
  // says nothing about the network's IPv6.
  addressing.ipv6 = addressing.ipv4 && addressed(NetworkKey(network, "ipv6.address"));
  return addressing;
}

std::optional<std::string> ReadContainerFile(const std::string& name, std::string_view path,
                                             size_t limit) {
  auto client = Client();
  if (!client) {
    return std::nullopt;
  }
  // One process through RunAll, with an output limit. The path is appended to the name as it is,
  // so it must begin with a slash: web1 and /etc/hostname make web1/etc/hostname. The final "-"
  // sends the file to standard output.
  auto runs = Sys().RunAll({{.program = client->path,
                             .args = {"file", "pull", name + std::string(path), "-"},
                             .capture = Capture::kStdout,
                             .output_limit = limit}});
  ProcessResult& run = runs.front();
  // Output cut at the limit comes back as a failed status but is accepted here, which is how a
  // longer file reads as its first bytes.
  if (!run.status && !IsOutputCut(run.status.error())) {
    return std::nullopt;
  }
  return std::move(run.output);
}

}  // namespace zarn::lxd
