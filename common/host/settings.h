// The host's settings file (/etc/zarn-lxc/zarn-lxc.conf): "key = value"
// lines and blank lines; "#" begins a comment anywhere on a line. A missing file or key keeps the
// single-host defaults; a malformed line or an unknown key is an error that
// names the file and the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/host.h"
#include "common/util/result.h"

namespace zarn {

// A node of the routing database, reached over TCP.
struct DatabaseNode {
  std::string host;  // an IPv4 address or a host name
  uint16_t port = 3306;
  // "HOST" or "HOST:PORT" as the settings give it: how messages name it.
  std::string Name() const;
  bool operator==(const DatabaseNode&) const = default;
};

// The client the tool runs for its containers: LXD's ("lxc") or Incus's
// ("incus"). Incus began as LXD's fork and its client takes the same calls
// but for its snapshots'.
enum class LxdClient { kLxc, kIncus };

struct Settings {
  // lxd_client: the client the tool runs; not set, LXD's where it is
  // installed (/usr/bin/lxc), else Incus's (common/lxd/client.h decides).
  std::optional<LxdClient> lxd_client;
  // The interface whose IPv4 address every PBX gets as its outbound proxy:
  // the LXD bridge on a single host, the front's interface on the tenant
  // network when the containers run on the members of a cluster. Its
  // network is the tenant network either way.
  std::string proxy_interface = "lxdbr0";
  // Every PBX's outbound proxy when set, in place of the proxy interface's
  // own address: the floating address that the fronts share.
  std::string proxy_address;
  // The storage pool named in the root disk device that a disk quota adds.
  std::string storage_pool = "default";
  // Kamailio's reload_delta for its dispatcher and dialplan modules: the
  // least time between two reloads, which Kamailio refuses within it. The
  // tool waits it out between its reloads; 0 when Kamailio sets none.
  std::chrono::seconds kamailio_reload_delta{5};
  // The fronts that serve the tenants together, by the names ssh reaches
  // them under; this host is the one named as its host name is. Empty: this
  // host is the only one.
  std::vector<std::string> fronts;
  // The nodes of the routing database, in the order they are tried. Empty:
  // the local server over its socket, as root without a password.
  std::vector<DatabaseNode> database_nodes;
  std::string database_user;
  // A file holding the user's password (its first line), readable by its
  // owner only.
  std::string database_password_file;
  // What init and launch give every new tenant: LXD's limits.processes (0:
  // none), and the memory and CPU limits they apply when --mem or --cpu is
  // not given, in those options' forms ("": none). None by default: a
  // tenant without them can take the host's memory, CPU or PIDs.
  int64_t limits_processes = 0;
  std::string default_mem;
  std::string default_cpu;
};

// Parses the text of a settings file; `file` names it in errors.
Result<Settings> ParseSettings(std::string_view text, std::string_view file);

// The host's settings, read once per run (a missing file: the defaults).
Result<Settings> HostSettings();

// Every PBX's outbound proxy: proxy_address when set, else the IPv4
// address of the proxy interface.
Result<std::string> ProxyAddress();

// The tenant network: the network of the proxy interface's address. On a
// single host that is the LXD bridge, whose address is the managed
// network's ipv4.address; on a cluster the members' bridges have none of
// their own (the tenant network's DHCP server addresses the containers),
// and the front's interface on that network is the only place that knows
// it. Read from the kernel, it costs no call of LXD's client.
Result<IPv4Network> TenantNetwork();

}  // namespace zarn
