// The host's own names: the first IPv4 address of an interface (the bridge
// address) and the host's FQDN.
#pragma once

#include <string>
#include <vector>

#include "common/util/result.h"

namespace zarn {

// The first IPv4 address of a network interface, dotted-decimal.
Result<std::string> IPof(const std::string& interface_name);

// One interface address as the operating system lists it, for FirstIPv4.
struct InterfaceAddress {
  int family = 0;                // AF_INET, AF_INET6, or another kind
  unsigned char bytes[16] = {};  // 4 bytes for AF_INET, 16 for AF_INET6
};
// The first address with an IPv4 form (IPv4, or IPv4-mapped IPv6), or "".
std::string FirstIPv4(const std::vector<InterfaceAddress>& addresses);

// "/bin/hostname -f" with exactly its last byte removed.
Result<std::string> GetFQDN();
// The part of GetFQDN after the run: exactly one byte removed.
Result<std::string> FQDNFromOutput(const std::string& output);

}  // namespace zarn
