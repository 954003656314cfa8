// The workflow tier: a tenant's whole life against the real services: the
// real LXD of tests/setup/lxd.sh (image zarn-test, bridge lxdbr0), the
// private MariaDB with Kamailio's schema and a real Kamailio, and a private
// Apache. All of them, the tool and the test itself run in a network
// namespace of the tier's own that is joined to the LXD bridge
// (BridgedNetwork): its interface lxdbr0 carries the proxy address the tool
// gives the tenants, Kamailio listens there and on loopback, Apache on
// loopback, and none of them can meet a service of the host (a demo host's
// Apache on *:80, its Kamailio on the host's bridge address). Over the bridge
// Apache reaches the stand-in PBX web page the test image serves, Kamailio
// its stand-in SIP port, and the container reaches Kamailio. LXD's error
// texts may gain a racy second line, so only first lines are compared.
//
// Every test file of the tier writes its cases as TEST_F(TenantLifecycle,
// ...): one suite, so the sandbox and Apache are set up once for all.
//
// The same fixture runs the Incus tier (tests/incus/) against the real Incus
// of tests/setup/incus.sh: each program names the daemon it runs against in
// its TierTarget.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/apache_server.h"
#include "tests/support/kamailio_services.h"
#include "tests/support/sandbox.h"
#include "tests/support/tenant_probes.h"

namespace zarn::testing {

using Rows = std::vector<Row>;

// The daemon a program of the tier runs against, defined once in each
// program (tests/workflow/lxd_target.cpp, tests/incus/incus_target.cpp) from
// literals only: constant-initialised, it is there before any other static
// object of the program is made.
struct TierTarget {
  const char* client;      // the program the test's own client calls run
  const char* config_env;  // the variable naming the client's configuration
  const char* bridge;      // the managed bridge, and the tier's interface on it
  const char* project;     // the tier's project is named so, then "-PID"
  const char* prefix;      // of every container of the tier
  const char* settings;    // the tool's settings file in the tier ("": none)
  const char* setup;       // the script that prepares the daemon
};
extern const TierTarget kTarget;

inline const std::string kImage = "zarn-test";
// Every container of this tier is named so; leftovers are deleted first.
inline const std::string kPrefix = kTarget.prefix;
inline const std::string kFqdn = "pbx.example.net";
inline const std::string kSettings = "/etc/asterisk/quenta/sip__35-1-proxycfg.conf";

std::string FirstLine(const std::string& text);

// The state the daemon reports ("" for no such container) and the address.
std::string State(const std::string& name);
std::string Address(const std::string& name);

// The tier's address on the bridge: the proxy every tenant PBX is given.
std::string ProxyAddress();
// The proxy settings file of tenant `name`, as the tool writes it here.
std::string Settings(const std::string& name);

// The start of a request for URI as Kamailio forwards it: its own Via on top,
// with the address of its socket on the bridge.
std::string ForwardedByKamailio(const std::string& method, const std::string& uri);

// One probe: `method` for `uri`, sent to Kamailio with Call-ID `call_id`, is
// answered 200 OK and arrives at tenant `at`'s PBX as Kamailio forwards it.
void ExpectRoutedTo(const std::string& method, const std::string& uri, const std::string& at,
                    const std::string& call_id);

// The tier's cache of who has which address on the bridge, emptied. The
// tests make and delete containers quickly, and LXD's DHCP server hands a
// deleted container's address to the next one: for up to half a minute the
// kernel would still send what Kamailio relays there to the MAC address of
// the container that is gone.
void ForgetNeighbours();

class TenantLifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static KamailioServices& services() { return *KamailioServices::Get(); }
  static ApacheServer& apache() { return *apache_; }

  // Runs the tool; for a command that reloads the web server, waits until
  // Apache has read its configuration again.
  static RunOutput Tool(const std::vector<std::string>& args, bool reloads = false);

  // A file inside a container, through the client.
  static std::string Pull(const std::string& name, const std::string& path);

  std::string Site(const std::string& name) const {
    return apache().conf() + "/sites-available/container-" + name + ".conf";
  }
  std::string EnabledSite(const std::string& name) const {
    return apache().conf() + "/sites-enabled/container-" + name + ".conf";
  }

  // "" when the tool's tenant row of `name` holds the volatile.uuid and the
  // NIC's MAC address that LXD holds for its container; else both sides.
  static std::string TenantRowAgainstLxd(const std::string& name) {
    auto get = [&](const char* key) {
      std::string value = Output(Lxc({"config", "get", name, key}));
      while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
        value.pop_back();
      }
      return value;
    };
    const std::string uuid = get("volatile.uuid");
    const std::string mac = get("volatile.eth0.hwaddr");
    auto rows = services().Query("SELECT uuid, hwaddr FROM zarn_tenant WHERE name = ?",
                                 {mysql::Param::Text(name)});
    if (!uuid.empty() && rows.size() == 1 && rows[0] == Row{uuid, mac}) {
      return "";
    }
    std::string recorded = rows.size() == 1 ? rows[0][0] + " " + rows[0][1] : "no single row";
    return "lxd: " + uuid + " " + mac + "; tenant row: " + recorded;
  }

  // What Kamailio itself has loaded.
  std::string LoadedDomains() const { return services().Kamcmd({"domain.dump"}); }
  std::string LoadedDestinations() const { return services().Kamcmd({"dispatcher.list"}); }

  static Sandbox* box_;
  static ApacheServer* apache_;
  static std::string problem_;
};

}  // namespace zarn::testing
