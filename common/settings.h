// The host's settings file (/etc/zarn-lxc/zarn-lxc.conf): "key = value"
// lines and blank lines; "#" begins a comment anywhere on a line. A missing file or key keeps the
// single-host defaults; a malformed line or an unknown key is an error that
// names the file and the line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/host.h"
#include "common/util/result.h"

namespace zarn {

struct Settings {
  // The interface whose IPv4 address every PBX gets as its outbound proxy:
  // the LXD bridge on a single host, the front's interface on the tenant
  // network when the containers run on the members of a cluster.
  std::string proxy_interface = "lxdbr0";
  // The storage pool named in the root disk device that a disk quota adds.
  std::string storage_pool = "default";
  // Kamailio's reload_delta for its dispatcher and dialplan modules: the
  // least time between two reloads, which Kamailio refuses within it. The
  // tool waits it out between its reloads; 0 when Kamailio sets none.
  std::chrono::seconds kamailio_reload_delta{5};
};

// Parses the text of a settings file; `file` names it in errors.
Result<Settings> ParseSettings(std::string_view text, std::string_view file);

// The host's settings, read once per run (a missing file: the defaults).
Result<Settings> HostSettings();

// Every PBX's outbound proxy: the IPv4 address of the proxy interface.
Result<std::string> ProxyAddress();

// The tenant network: the network of the proxy interface's address. On a
// single host that is the LXD bridge, whose address is the managed
// network's ipv4.address; on a cluster the members' bridges have none of
// their own (the tenant network's DHCP server addresses the containers),
// and the front's interface on that network is the only place that knows
// it. Read from the kernel, it costs no call of LXD's client.
Result<IPv4Network> TenantNetwork();

}  // namespace zarn
