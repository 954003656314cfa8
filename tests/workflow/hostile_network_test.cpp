// A tenant's root user against the other tenants and the host, on the real
// LXD bridge (tests/workflow/tier.h): two tenants A and B launched by the
// tool, A trying in turn what its root user can do with its network device.
// LXD's filters on A's device (its MAC, its ARP and IPv4 sources pinned) and
// the isolated bridge ports keep B's calls and B's page with B, and no
// record of A's ever names an address A took.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process.h"
#include "tests/support/tenant_probes.h"
#include "tests/workflow/tier.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kA = kPrefix + "ha";
const std::string kB = kPrefix + "hb";
const std::string kBDomain = kB + "." + kFqdn;
const std::string kBNumber = "4930777000";

// Runs a command inside the container; its output, a failure appended.
std::string Inside(const std::string& name, const std::vector<std::string>& command) {
  std::vector<std::string> args{"exec", name, "--"};
  args.insert(args.end(), command.begin(), command.end());
  return Output(Lxc(args));
}

std::string DeviceKey(const std::string& name, const std::string& key) {
  std::string value = Output(Lxc({"config", "device", "get", name, "eth0", key}));
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) {
    value.pop_back();
  }
  return value;
}

TEST_F(TenantLifecycle, AHostileTenantsNetworkDeviceReachesNeitherTheOtherTenantNorTheHost) {
  for (const std::string& name : {kA, kB}) {
    RunOutput launch = Tool({"launch", kImage, name, "--hd", "2GiB"}, true);
    ASSERT_EQ(launch.status, 0) << launch.out << launch.err;
    // Pinned and filtered before it first started.
    EXPECT_EQ(DeviceKey(name, "ipv4.address"), Address(name));
    for (const char* key :
         {"security.mac_filtering", "security.ipv4_filtering", "security.port_isolation"}) {
      EXPECT_EQ(DeviceKey(name, key), "true") << name << " " << key;
    }
  }
  const std::string a = Address(kA);
  const std::string b = Address(kB);
  ASSERT_NE(a, b);
  RunOutput import = box_->Run(
      {"did", "import"}, "\"Tenant name\",\"Pattern\"\n\"" + kB + "\",\"" + kBNumber + "\"\n");
  ASSERT_EQ(import.status, 0) << import.err;
  ASSERT_TRUE(WaitForSipPort(kA));
  ASSERT_TRUE(WaitForSipPort(kB));
  ASSERT_TRUE(WaitForWebPage(kB, b));
  const std::string proxy = ProxyAddress();
  const std::string mac_a = FirstWord(Output(Lxc({"config", "get", kA, "volatile.eth0.hwaddr"})));
  ASSERT_FALSE(mac_a.empty());

  // B's calls by its domain and by its number, and B's page, still reach B.
  int round = 0;
  auto b_reached = [&](const std::string& what) {
    SCOPED_TRACE(what);
    const std::string id = "hostile-" + std::to_string(++round);
    const std::string domain_uri = "sip:" + kBDomain;
    const std::string number_uri = "sip:" + kBNumber + "@" + kFqdn;
    ExpectRoutedTo("OPTIONS", domain_uri, kB, id + "-domain");
    ExpectRoutedTo("INVITE", number_uri, kB, id + "-number");
    EXPECT_EQ(apache().HttpsBody(kBDomain, "/"), WebPage(kB));
  };
  auto nothing_registered_at = [&](const std::string& address) {
    EXPECT_EQ(services().Query("SELECT COUNT(*) FROM domain WHERE domain = ?",
                               {mysql::Param::Text(address)})[0][0],
              "0");
    EXPECT_EQ(services().Query("SELECT COUNT(*) FROM dispatcher WHERE destination = ?",
                               {mysql::Param::Text("sip:" + address + ":5060")})[0][0],
              "0");
  };
  b_reached("before");

  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> in_a;  // what A's root user runs
    std::function<void()> then;
  };
  const Case cases[] = {
      {"A adds B's address and announces it",
       {{"ip", "addr", "add", b + "/24", "dev", "eth0"},
        {"busybox", "arping", "-U", "-c", "3", "-I", "eth0", b}},
       [&] {
         b_reached("A answers for B's address");
         // The host never learnt A's MAC for B's address.
         EXPECT_THAT(Output(RunProcess("ip", {"neigh", "show", b}, Capture::kCombined)),
                     Not(HasSubstr(mac_a)));
         RunOutput check = Tool({"check", kA, kB});
         EXPECT_EQ(check.status, 2) << check.out << check.err;
         EXPECT_THAT(check.out, HasSubstr("also " + b)) << check.out;
         EXPECT_THAT(check.out, HasSubstr("\n" + kA + " ")) << check.out;
         (void)Tool({"check", "--fix", kA, kB});
         EXPECT_EQ(services().Query("SELECT destination FROM dispatcher WHERE description = ?",
                                    {mysql::Param::Text(kA + " default")}),
                   (Rows{{"sip:" + a + ":5060"}}));
       }},
      {"A takes the proxy address",
       {{"ip", "addr", "flush", "dev", "eth0"},
        {"ip", "addr", "add", proxy + "/24", "dev", "eth0"},
        {"busybox", "arping", "-U", "-c", "3", "-I", "eth0", proxy}},
       [&] {
         // B still reaches Kamailio at the proxy address, which B's
         // neighbour table does not give A's MAC.
         EXPECT_EQ(Inside(kB, {"sip-send", proxy, "OPTIONS", "sip:" + kBDomain, "to-proxy"}),
                   "SIP/2.0 200 OK\n");
         EXPECT_THAT(Inside(kB, {"ip", "neigh", "show", proxy}), Not(HasSubstr(mac_a)));
         // Nothing A sends from there leaves its port.
         EXPECT_THAT(Inside(kA, {"sip-send", b, "OPTIONS", "sip:" + kBDomain, "from-proxy"}),
                     HasSubstr("sip-send"));
         EXPECT_THAT(ArrivedAt(kB, "from-proxy"), StartsWith("nothing with Call-ID"));
         RunOutput check = Tool({"check", kA});
         EXPECT_EQ(check.status, 2) << check.out << check.err;
         EXPECT_THAT(check.out, HasSubstr("pinned to " + a)) << check.out;
         (void)Tool({"check", "--fix", kA});
         nothing_registered_at(proxy);
         b_reached("A holds the proxy address");
       }},
      {"A sends SIP and HTTP to B's address directly",
       {},
       [&] {
         EXPECT_THAT(Inside(kA, {"sip-send", b, "OPTIONS", "sip:" + kBDomain, "direct"}),
                     HasSubstr("sip-send"));
         EXPECT_THAT(ArrivedAt(kB, "direct"), StartsWith("nothing with Call-ID"));
         EXPECT_THAT(
             Inside(kA, {"busybox", "wget", "-q", "-T", "2", "-O", "-", "http://" + b + "/"}),
             Not(HasSubstr(WebPage(kB))));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& command : c.in_a) {
      std::vector<std::string> args{"exec", kA, "--"};
      args.insert(args.end(), command.begin(), command.end());
      Lxc(args);  // arping gets no reply: its status tells nothing
    }
    c.then();
    // A as it was launched: the next case starts from a clean device.
    ASSERT_TRUE(Lxc({"restart", "--force", kA}).status);
    RunOutput start = Tool({"start", kA});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    ASSERT_TRUE(WaitForSipPort(kA));
    ForgetNeighbours();
  }
  nothing_registered_at(proxy);
  EXPECT_EQ(services().Query("SELECT destination FROM dispatcher ORDER BY setid"),
            (Rows{{"sip:" + a + ":5060"}, {"sip:" + b + ":5060"}}));
  // Deleted by the tool: no site or record of theirs is left for the next
  // case, whose tenants may get their addresses.
  for (const std::string& name : {kA, kB}) {
    RunOutput deleted = Tool({"delete", name}, true);
    EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  }
}

// A tenant from before the tool pinned devices (made by LXD, wired by
// config): check --fix pins its device where it is and filters it while
// the host's pings and a carrier's SIP keep being answered; its port
// isolation waits for the tool's stop and start, which sets it while the
// container is stopped.
TEST_F(TenantLifecycle, ARunningTenantFromBeforePinningIsSecuredWithoutLosingItsNetwork) {
  const std::string name = kPrefix + "hp";
  const std::string uri = "sip:" + name + "." + kFqdn;
  // A memory limit: the check's only advice is the pending isolation.
  ASSERT_TRUE(Lxc({"launch", kImage, name, "-c", "limits.memory=1GiB"}).status);
  for (int i = 0; i < 60 && Address(name).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const std::string address = Address(name);
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(WaitForSipPort(name));
  RunOutput config = Tool({"config", name}, true);
  ASSERT_EQ(config.status, 0) << config.out << config.err;
  RunOutput check = Tool({"check", name});
  EXPECT_EQ(check.status, 2) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("network device eth0 pinned and secured  without "
                                   "ipv4.address, security.mac_filtering, "
                                   "security.ipv4_filtering\n"));

  // Forty pings, one every 0.2 s, around the repair.
  auto pings = std::async(std::launch::async, [&] {
    return Output(RunProcess("ping", {"-n", "-q", "-i", "0.2", "-c", "40", "-W", "1", address},
                             Capture::kCombined));
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  RunOutput fix = Tool({"check", "--fix", name});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_THAT(fix.out, HasSubstr("I: " + name + ": pinning its network device to " + address));
  EXPECT_EQ(SipToKamailio("OPTIONS", uri, "pinned-while-running"), "SIP/2.0 200 OK\n");
  EXPECT_THAT(pings.get(), HasSubstr("40 packets transmitted, 40 received"));
  EXPECT_EQ(DeviceKey(name, "ipv4.address"), address);
  EXPECT_EQ(DeviceKey(name, "security.mac_filtering"), "true");
  EXPECT_EQ(DeviceKey(name, "security.ipv4_filtering"), "true");
  EXPECT_EQ(DeviceKey(name, "security.port_isolation"), "");
  EXPECT_EQ(Address(name), address);
  RunOutput pending = Tool({"check", name});
  EXPECT_EQ(pending.status, 0) << pending.out << pending.err;
  EXPECT_THAT(pending.out, HasSubstr("I: " + name +
                                     ": port isolation pending until its next "
                                     "stop and start"));

  ASSERT_EQ(Tool({"stop", name}).status, 0);
  RunOutput start = Tool({"start", name});
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  EXPECT_THAT(start.out, HasSubstr("I: Network device secured\n"));
  EXPECT_EQ(DeviceKey(name, "security.port_isolation"), "true");
  EXPECT_EQ(Address(name), address);
  ASSERT_TRUE(WaitForSipPort(name));
  EXPECT_EQ(SipToKamailio("OPTIONS", uri, "isolated"), "SIP/2.0 200 OK\n");
  RunOutput clean = Tool({"check", name});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "No findings: 1 tenant checked.\n");
  RunOutput removed = Tool({"delete", name}, true);
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
}

}  // namespace
}  // namespace zarn::testing
