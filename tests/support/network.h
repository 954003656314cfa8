// Network namespaces for the tiers against the real services, so that no
// address or port a tier binds can collide with the host's own services (a
// demo host's Apache on *:80 and *:443, its Kamailio on 127.0.0.1:5060 and
// on the bridge address), and the tiers' traffic stays in networks they own.
//
//   std::string problem = EnterPrivateNetwork();  // loopback only
//
//   BridgedNetwork network;                       // joined to the LXD bridge
//   std::string problem = network.Enter();
//   ... Kamailio on network.address():5060, the tool sees it as lxdbr0's ...
#pragma once

#include <string>
#include <utility>

namespace zarn::testing {

// Moves the calling process into a new network namespace whose only
// interface is its loopback, up. Processes started afterwards share it. ""
// on success, otherwise what failed.
std::string EnterPrivateNetwork();

// A network namespace of the test's own that is joined to a managed bridge
// of the host (LXD's lxdbr0 by default, or another daemon's, read through
// that daemon's client): its interface, named as the bridge, is one end of a
// veth pair whose other end is a port of the host's bridge, and it carries an
// address of the bridge's subnet that the daemon's DHCP never hands out (the
// one just below the DHCP range that tests/setup/lxd.sh and incus.sh set).
// Inside it, the tool's lookup of the bridge address gives that address,
// which makes it the proxy address of the tenants the tool configures there;
// containers on the bridge reach it, and it them, over the bridge; loopback
// and ports are its own.
class BridgedNetwork {
 public:
  explicit BridgedNetwork(std::string client = "/usr/bin/lxc", std::string bridge = "lxdbr0")
      : client_(std::move(client)), bridge_(std::move(bridge)) {}
  ~BridgedNetwork();
  BridgedNetwork(const BridgedNetwork&) = delete;
  BridgedNetwork& operator=(const BridgedNetwork&) = delete;

  // Moves the calling process into the namespace; "" on success, otherwise
  // what failed. A port that a killed earlier run left on the bridge is
  // removed first.
  std::string Enter();
  // Takes the namespace off the bridge (the process stays in it).
  void Leave();

  // The namespace's address on the bridge, e.g. "10.231.7.99".
  const std::string& address() const { return address_; }
  // The same with the bridge's prefix length, e.g. "10.231.7.99/24".
  const std::string& cidr() const { return cidr_; }
  // The bridge, and the name of the namespace's interface on it.
  const std::string& bridge() const { return bridge_; }

 private:
  std::string Join();

  std::string client_;  // the client of the daemon that manages the bridge
  std::string bridge_;
  int host_ = -1;     // the host's network namespace
  int own_ = -1;      // this one
  std::string port_;  // the veth end on the host's bridge
  std::string address_;
  std::string cidr_;
};

}  // namespace zarn::testing
