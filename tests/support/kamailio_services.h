// A private MariaDB server holding Kamailio's database, created from the
// schema files Debian's kamailio-mysql-modules ships, and a real Kamailio
// reading it: started once by a test program, stopped at its end. Neither
// listens on the network beyond Kamailio's UDP port on 127.0.0.1 (and the
// sockets a caller adds); a MariaDB or Kamailio already on the machine is
// never touched. Tests run the tool in a Sandbox with the two sockets
// bind-mounted over the paths it uses (BindInto).
//
//   ::testing::AddGlobalTestEnvironment(new KamailioEnvironment);  // in main
//   auto& services = KamailioServices::Get();                      // in tests
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/private_mariadb.h"
#include "tests/support/sandbox.h"

namespace zarn::testing {

// One row of a query, NULL shown as "NULL".
using Row = DbRow;

class KamailioServices : private PrivateMariaDb {
 public:
  // The private MariaDB's (tests/support/private_mariadb.h): its socket,
  // the test's connection to the kamailio database, Exec, Query and
  // ResetTables.
  using PrivateMariaDb::Db;
  using PrivateMariaDb::Exec;
  using PrivateMariaDb::mysql_socket;
  using PrivateMariaDb::Query;
  using PrivateMariaDb::ResetTables;

  // The running services, or null when they could not be started (the
  // reason is in start_failure()).
  static KamailioServices* Get();
  static const std::string& start_failure();

  // Starts both; fails with the reason (missing programs, a server that
  // never answered) and leaves nothing running. Kamailio also listens on
  // each of `also_listen` ("udp:10.231.7.99:5060"), and sends each request
  // from the socket whose address the route to the next hop would choose.
  // Without `reload_limit` it takes a dispatcher or dialplan reload at any
  // time (reload_delta 0), for tests that reload many times a second. A
  // request from an address in one of `tenant_networks` ("10.231.7.0/24")
  // is a tenant's, held to the shipped configuration's tenant rules.
  static bool Start(std::string* why, const std::vector<std::string>& also_listen = {},
                    bool reload_limit = true, const std::vector<std::string>& tenant_networks = {});
  static void Stop();

  const std::string& ctl_socket() const { return ctl_socket_; }
  // Kamailio's SIP address.
  const std::string& sip_host() const { return sip_host_; }
  int sip_port() const { return sip_port_; }

  // Bind-mounts the database socket over /var/run/mysqld/mysqld.sock and,
  // with `real_kamcmd`, Kamailio's control socket where /usr/sbin/kamcmd
  // looks for it.
  void BindInto(Sandbox& sandbox, bool real_kamcmd) const;

  // Runs /usr/sbin/kamcmd against the private Kamailio; its standard output.
  std::string Kamcmd(const std::vector<std::string>& args) const;
  // The private server's socket as a mariadb client argument list.
  std::vector<std::string> ClientCommand() const;

 private:
  KamailioServices() = default;
  bool DoStart(std::string* why, const std::vector<std::string>& also_listen, bool reload_limit,
               const std::vector<std::string>& tenant_networks);
  void DoStop();

  std::string dir_;
  std::string ctl_socket_;
  std::string sip_host_ = "127.0.0.1";
  int sip_port_ = 0;
  pid_t kamailio_ = -1;
};

// Starts the services before the first test and stops them after the last,
// in a network namespace of the program's own (EnterPrivateNetwork): what
// the tests bind on loopback cannot meet a service of the host.
class KamailioEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Skips (or, where CI requires the real services, fails) a test when the
// services are not running.
#define ZARN_REQUIRE_KAMAILIO_SERVICES()                                \
  ZARN_SKIP_UNLESS(::zarn::testing::KamailioServices::Get() != nullptr, \
                   "MariaDB and Kamailio could not be started: " +      \
                       ::zarn::testing::KamailioServices::start_failure())

// A UDP socket bound to ADDRESS:PORT on loopback standing in for a tenant's
// PBX: receives what Kamailio forwards to it.
class SipListener {
 public:
  SipListener(const std::string& address, int port);
  ~SipListener();
  SipListener(const SipListener&) = delete;
  SipListener& operator=(const SipListener&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The next datagram, or "" when none arrives within `seconds`.
  std::string Receive(int seconds);

 private:
  int fd_ = -1;
};

// Sends one SIP request (REQUEST-LINE plus the headers a proxy needs) over
// UDP from an ephemeral port on 127.0.0.1.
void SendSipRequest(const std::string& host, int port, const std::string& method,
                    const std::string& request_uri);

// A loopback address that no other test program on the machine is likely to
// use: 127.X.Y.Z with random X, Y, Z.
std::string RandomLoopbackAddress();

}  // namespace zarn::testing
