/*
 * Checks the choice of a tenant's address on tables of cases and the step before a container
 * starts against scripted command answers. The ranges that ParseDhcpRanges reads from text are
 * handed to Candidates, so the second table exercises both functions in the order a caller uses
 * them. The key tests compare whole lists, order included. The start test also compares the exact
 * commands that were run, which shows what was asked and changed as well as what was returned.
 */
#include "common/lxd/tenant_nic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scripted_system.h"

namespace zarn::tenant_nic {
namespace {

const IPv4Network kNetwork{0x0a000301, 24};  // the bridge 10.0.3.1/24
const std::string kDemoRange = "10.0.3.100-10.0.3.254";

// Builds 10.0.3.N in host byte order, as AddressRange holds it: At(100) is 0x0a000300 + 0x64 =
// 0x0a000364. The argument must stay within 0 to 255, since 256 would carry into the third byte
// and give 10.0.4.0.
uint32_t At(int last_byte) {
  return 0x0a000300 + static_cast<uint32_t>(last_byte);
}

TEST(ParseDhcpRangesTest, RangesAsLxdWritesThem) {
  struct Case {
    std::string text;
    std::vector<AddressRange> ranges;  // empty: refused
    std::string error;
  };
  const Case cases[] = {
      {kDemoRange, {{At(100), At(254)}}, ""},
      {"10.0.3.10-10.0.3.20, 10.0.3.200-10.0.3.210", {{At(10), At(20)}, {At(200), At(210)}}, ""},
      // Unset: LXD hands out the whole network.
      {"", {{At(0), At(255)}}, ""},
      {"10.0.3.9-10.0.3.9", {{At(9), At(9)}}, ""},
      {"10.0.4.1-10.0.4.9",
       {},
       "DHCP range 10.0.4.1-10.0.4.9 is not inside the tenant network 10.0.3.0/24"},
      {"10.0.3.20-10.0.3.10",
       {},
       "DHCP range 10.0.3.20-10.0.3.10 is not inside the tenant network 10.0.3.0/24"},
      {"10.0.3.20", {}, "DHCP range 10.0.3.20 is not FIRST-LAST"},
      {"10.0.3.1-x", {}, "x is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ranges = ParseDhcpRanges(c.text, kNetwork);
    // The error text, not the list of ranges, decides which outcome a case expects. The fatal
    // assertion comes first in both branches because the value or the error may only be read once
    // it is known to be there.
    if (c.error.empty()) {
      ASSERT_TRUE(ranges) << ranges.error().message;
      EXPECT_EQ(*ranges, c.ranges);
    } else {
      ASSERT_FALSE(ranges);
      EXPECT_EQ(ranges.error().message, c.error);
    }
  }
}

// Which address a new tenant gets first, and which it never gets.
TEST(CandidatesTest, FreeAddressesOfTheRangeFirstThoseOfGoneContainersLast) {
  struct Case {
    const char* what;
    std::string range;
    std::string proxy;
    Holders holders;
    std::string first;  // "" : refused with `error`
    std::string last;
    size_t count;
    std::string error;
  };
  const Case cases[] = {
      {"nothing held", kDemoRange, "10.0.3.1", {}, "10.0.3.100", "10.0.3.254", 155, ""},
      {"other containers' configurations and reports, leases and records",
       kDemoRange,
       "10.0.3.1",
       {.held = {"10.0.3.100", "10.0.3.101", "10.0.3.103", "10.0.3.254", "", "10.0.9.9"}},
       "10.0.3.102",
       "10.0.3.253",
       151,
       ""},
      {"a gone container's reservation comes last",
       kDemoRange,
       "10.0.3.1",
       {.released = {"10.0.3.100", "10.0.3.150"}},
       "10.0.3.101",
       "10.0.3.150",
       155,
       ""},
      {"held wins over released",
       kDemoRange,
       "10.0.3.1",
       {.held = {"10.0.3.100"}, .released = {"10.0.3.100"}},
       "10.0.3.101",
       "10.0.3.254",
       154,
       ""},
      // The network's own address, the bridge's and the broadcast address
      // are never a tenant's, nor a floating proxy address.
      {"the whole network", "", "10.0.3.1", {}, "10.0.3.2", "10.0.3.254", 253, ""},
      {"a floating proxy address inside the range",
       "10.0.3.0-10.0.3.5",
       "10.0.3.2",
       {},
       "10.0.3.3",
       "10.0.3.5",
       3,
       ""},
      {"only a gone container's address left",
       "10.0.3.100-10.0.3.101",
       "10.0.3.1",
       {.held = {"10.0.3.101"}, .released = {"10.0.3.100"}},
       "10.0.3.100",
       "10.0.3.100",
       1,
       ""},
      {"exhausted",
       "10.0.3.100-10.0.3.101",
       "10.0.3.1",
       {.held = {"10.0.3.100", "10.0.3.101"}},
       "",
       "",
       0,
       "no free address left in the tenant network's DHCP range 10.0.3.100-10.0.3.101"},
      {"a range of the host's own addresses only",
       "10.0.3.0-10.0.3.1",
       "10.0.3.1",
       {},
       "",
       "",
       0,
       "no free address left in the tenant network's DHCP range 10.0.3.0-10.0.3.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ranges = ParseDhcpRanges(c.range, kNetwork);
    ASSERT_TRUE(ranges);
    auto candidates = Candidates(kNetwork, *ranges, c.proxy, c.holders);
    if (c.error.empty()) {
      ASSERT_TRUE(candidates) << candidates.error().message;
      // The size is asserted before front and back are read, since both need a list that is not
      // empty.
      ASSERT_EQ(candidates->size(), c.count);
      EXPECT_EQ(candidates->front(), c.first);
      EXPECT_EQ(candidates->back(), c.last);
      for (const auto& address : *candidates) {
        EXPECT_FALSE(c.holders.held.contains(address)) << address;
      }
    } else {
      // Running out is an error that quotes the range, not an empty list, so a caller need not
      // test for emptiness.
      ASSERT_FALSE(candidates);
      EXPECT_EQ(candidates.error().message, c.error);
    }
  }
}

TEST(FilterKeysTest, TheIpv6FilterOnlyWhereTheNetworkHasIpv6) {
  EXPECT_EQ(FilterKeys(false),
            (std::vector<std::string>{"security.mac_filtering", "security.ipv4_filtering",
                                      "security.port_isolation"}));
  EXPECT_EQ(FilterKeys(true),
            (std::vector<std::string>{"security.mac_filtering", "security.ipv4_filtering",
                                      "security.ipv6_filtering", "security.port_isolation"}));
  // One filter is on, one is set to "false" and the isolation key is absent. The last two must
  // both count as missing, and the result keeps the order of the wanted keys.
  lxd::Container container;
  container.nic_security = {{"security.mac_filtering", "true"},
                            {"security.ipv4_filtering", "false"}};
  EXPECT_EQ(MissingKeys(container, FilterKeys(false)),
            (std::vector<std::string>{"security.ipv4_filtering", "security.port_isolation"}));
  // A shared fabric's device: no IPv4 filter, whatever the device has.
  EXPECT_EQ(MissingKeys(container, FabricKeys()),
            (std::vector<std::string>{"security.port_isolation"}));
}

// Before a stopped container starts: on a network LXD does not address (a
// cluster's fabric) an unpinned device with the MAC filter gets the port
// isolation that a check left for this start; on one that LXD addresses,
// such a device is not touched before the start. Only the network's
// ipv4.address is asked to tell the two apart.
TEST(SecureBeforeStartTest, AFabricDeviceGetsItsIsolationAndOnlyIpv4IsAsked) {
  using ::zarn::testing::Exit;
  using ::zarn::testing::Lines;
  using ::zarn::testing::Ok;
  using ::zarn::testing::RunLine;
  // The same argument list serves as the scripted answer's key and as the expected run, so the two
  // cannot drift apart.
  const Lines subnet{"lxc", "network", "get", "fabric", "ipv4.address"};
  const Lines listing{"/usr/bin/lxc", "list", "--format", "json", "^t1$"};
  const Lines isolate{
      "lxc", "config", "device", "set", "t1", "eth0", "security.port_isolation=true"};
  struct Case {
    std::string name;
    ProcessResult subnet;
    bool secured;
    Lines runs;
    std::string error;  // not empty: the call fails with this text in it
  };
  // In the fabric case the subnet is read both before and after the listing, and the one change
  // names port isolation alone because the MAC filter is on already. The addressed case stops
  // after its first read, with false and no error.
  const Case cases[] = {
      {"fabric",
       Ok("none\n"),
       true,
       {RunLine(Capture::kStdout, subnet), RunLine(Capture::kStdout, listing),
        RunLine(Capture::kStdout, subnet), RunLine(Capture::kStderr, isolate)},
       ""},
      {"addressed", Ok("10.0.3.1/24\n"), false, {RunLine(Capture::kStdout, subnet)}, ""},
      {"unreadable",
       Exit(1),
       false,
       {RunLine(Capture::kStdout, subnet)},
       "failed to read ipv4.address of network fabric"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new system for each case starts with no recorded runs, so the lists compared below hold
    // that case's commands only.
    testing::ScriptedSystem sys;
    sys.Answer(subnet, c.subnet);
    // This listing describes the same container as the struct below. The device stands under
    // "devices" as well as "expanded_devices", which makes it the container's own and not one
    // inherited from a profile; it has no ipv4.address, so it is not pinned.
    sys.Answer(listing, Ok(R"([{"name":"t1","status":"Stopped","state":null,
      "expanded_config":{"volatile.uuid":"u1","volatile.eth0.hwaddr":"00:16:3e:00:00:01"},
      "devices":{"eth0":{"type":"nic","network":"fabric","security.mac_filtering":"true"}},
      "expanded_devices":{"eth0":{"type":"nic","network":"fabric",
                                  "security.mac_filtering":"true"}}}])"));
    sys.Answer(isolate, Ok());
    lxd::Container container{.name = "t1",
                             .state = "STOPPED",
                             .network = "fabric",
                             .nic_name = "eth0",
                             .nic_own = true,
                             .nic_security = {{"security.mac_filtering", "true"}},
                             .uuid = "u1"};
    auto secured = SecureBeforeStart(container, kNetwork);
    if (c.error.empty()) {
      ASSERT_TRUE(secured) << secured.error().message;
      EXPECT_EQ(*secured, c.secured);
    } else {
      ASSERT_FALSE(secured);
      EXPECT_THAT(secured.error().message, ::testing::HasSubstr(c.error));
    }
    // This is compared after a failure too: an unreadable subnet must end the call before anything
    // is listed or set. A question about IPv6 would add a run and fail the case.
    EXPECT_EQ(sys.runs(), c.runs);
  }
}

}  // namespace
}  // namespace zarn::tenant_nic
