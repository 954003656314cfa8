// The host's own names: the first IPv4 address of an interface (the bridge
// address) and the host's FQDN.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// An IPv4 network: an address with its prefix length, as an interface
// carries it (10.0.3.1/24).
struct IPv4Network {
  uint32_t address = 0;  // host byte order
  int prefix = 0;        // 0 to 32
  // Whether a dotted-decimal address lies inside; anything else does not.
  bool Contains(std::string_view address_text) const;
  // The network in CIDR form, host bits cleared: "10.0.3.0/24".
  std::string Text() const;
};
// "ADDRESS/PREFIX", the form LXD's ipv4.address takes; an error for
// anything else.
Result<IPv4Network> ParseIPv4Network(std::string_view text);
// The network of the first IPv4 address of an interface, from its netmask.
Result<IPv4Network> NetworkOf(const std::string& interface_name);

// "/bin/hostname -f" with exactly its last byte removed.
Result<std::string> GetFQDN();
// The part of GetFQDN after the run: exactly one byte removed.
Result<std::string> FQDNFromOutput(const std::string& output);

}  // namespace zarn
