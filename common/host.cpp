/*
 * Finds an interface's IPv4 address and the host's full name. IPof lists the system's addresses,
 * keeps those of one interface as plain bytes and lets FirstIPv4 choose; GetFQDN runs the hostname
 * program and passes its output to FQDNFromOutput. The choosing and trimming halves touch no
 * system state, so they work on made-up input.
 */
#include "common/host.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/common.h"
#include "common/host_paths.h"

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

Result<std::string> IPof(const std::string& interface_name) {
  // Asked first so that an unknown name gets its own error and is not reported as an interface
  // without IPv4.
  if (::if_nametoindex(interface_name.c_str()) == 0) {
    return failf("route ip+net: no such network interface: {}", interface_name);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return failf("route ip+net: {}", std::strerror(errno));
  }
  // Frees the whole list on every way out below; the entries are only borrowed from it.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs may list an entry with no address, so the null test must come before sa_family is
    // read.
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

Result<std::string> FQDNFromOutput(const std::string& output) {
  if (output.empty()) {
    return fail("no FQDN configured for the server");
  }
  // The empty test above has to come first: size() - 1 would wrap round for an empty output and
  // give an empty name as a success.
  return output.substr(0, output.size() - 1);
}

Result<std::string> GetFQDN() {
  auto run = runCommand(kHostnameProgram, {"-f"});
  TRY(run.status);
  return FQDNFromOutput(run.output);
}

}  // namespace zarn
