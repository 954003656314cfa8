/*
 * Looks up the IPv4 addresses and networks of the host's interfaces, tests addresses against a
 * network, and asks the hostname program for the FQDN. IPof and NetworkOf both start from
 * InterfaceList, so an unknown interface fails with another error than one that has no IPv4
 * address. IPof copies the system's entries into plain records and leaves the choice to FirstIPv4,
 * which therefore runs without a real interface. IPv4Network holds host byte order, so
 * ParseAddress and NetworkOf convert on the way in and the mask arithmetic works on plain
 * integers.
 */
#include "common/host/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "common/host/host_paths.h"
#include "common/host/rules.h"
#include "common/host/system.h"

namespace zarn {

std::string FirstIPv4(const std::vector<InterfaceAddress>& addresses) {
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const auto& address : addresses) {
    const unsigned char* v4 = nullptr;
    if (address.family == AF_INET) {
      v4 = address.bytes;
    } else if (address.family == AF_INET6 &&
               std::memcmp(address.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      v4 = address.bytes + 12;
    }
    if (v4) {
      return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    }
  }
  return "";
}

namespace {

using Interfaces = std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)>;

// The host's interface addresses, once the interface is known to exist.
Result<Interfaces> InterfaceList(const std::string& interface_name) {
  // getifaddrs takes no name and lists all interfaces, so a missing one would otherwise look like
  // an interface without addresses.
  if (::if_nametoindex(interface_name.c_str()) == 0) {
    return failf("route ip+net: no such network interface: {}", interface_name);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return failf("route ip+net: {}", std::strerror(errno));
  }
  // The entries and the socket addresses they point to live only as long as this owner, so callers
  // hold it while they walk the list.
  return Interfaces(list, &::freeifaddrs);
}

}  // namespace

Result<std::string> IPof(const std::string& interface_name) {
  TRY_ASSIGN(const auto owner, InterfaceList(interface_name));
  ifaddrs* list = owner.get();
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An entry may come without an address, so the null test must precede any look at its family.
    if (!entry->ifa_addr || interface_name != entry->ifa_name) {
      continue;
    }
    InterfaceAddress address;
    address.family = entry->ifa_addr->sa_family;
    if (address.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(address.bytes, &in->sin_addr, 4);
    } else if (address.family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      std::memcpy(address.bytes, &in6->sin6_addr, 16);
    } else {
      continue;  // link-layer entries are no interface addresses
    }
    addresses.push_back(address);
  }
  std::string ip = FirstIPv4(addresses);
  if (ip.empty()) {
    return failf("no IPv4 configured for {}", interface_name);
  }
  return ip;
}

namespace {

uint32_t Mask(int prefix) {
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for prefix 0. Prefix 24
  // shifts by 8 and gives 0xffffff00.
  return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

bool ParseAddress(std::string_view text, uint32_t* address) {
  if (!IPv4Val(text)) {
    return false;
  }
  in_addr parsed{};
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), &parsed) != 1) {
    return false;
  }
  *address = ntohl(parsed.s_addr);
  return true;
}

}  // namespace

bool IPv4Network::Contains(std::string_view address_text) const {
  uint32_t other = 0;
  return ParseAddress(address_text, &other) && (other & Mask(prefix)) == (address & Mask(prefix));
}

std::string IPv4Network::Text() const {
  const uint32_t base = address & Mask(prefix);
  return fmt::format("{}.{}.{}.{}/{}", base >> 24, (base >> 16) & 0xff, (base >> 8) & 0xff,
                     base & 0xff, prefix);
}

Result<IPv4Network> ParseIPv4Network(std::string_view text) {
  const size_t slash = text.find('/');
  IPv4Network network;
  const std::string_view prefix =
      slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
  // Without a slash the prefix is empty. The parse result is judged below: the end pointer catches
  // trailing text as in "24x", the length limit refuses "024", and the lower bound is needed
  // because from_chars accepts a minus sign.
  auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), network.prefix);
  if (slash == std::string_view::npos || !ParseAddress(text.substr(0, slash), &network.address) ||
      error != std::errc{} || end != prefix.data() + prefix.size() || prefix.size() > 2 ||
      network.prefix < 0 || network.prefix > 32) {
    return failf("not an IPv4 network: {}", text);
  }
  return network;
}

Result<IPv4Network> NetworkOf(const std::string& interface_name) {
  TRY_ASSIGN(const auto owner, InterfaceList(interface_name));
  ifaddrs* list = owner.get();
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET ||
        interface_name != entry->ifa_name) {
      continue;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
    return IPv4Network{ntohl(in->sin_addr.s_addr), std::popcount(ntohl(mask->sin_addr.s_addr))};
  }
  return failf("no IPv4 configured for {}", interface_name);
}

Result<std::string> FQDNFromOutput(const std::string& output) {
  if (output.empty()) {
    return fail("no FQDN configured for the server");
  }
  // The last byte goes whatever it is; for "web.example\n" that is the newline.
  return output.substr(0, output.size() - 1);
}

Result<std::string> GetFQDN() {
  auto run = Sys().Run(kHostnameProgram, {"-f"}, Capture::kStdout);
  TRY(run.status);
  return FQDNFromOutput(run.output);
}

}  // namespace zarn
