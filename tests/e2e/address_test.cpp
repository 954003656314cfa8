// The address a tenant's device is pinned to, through the real binary:
// chosen from the DHCP range, held by nobody else, never the same for two
// launches at once, and in place with LXD's filters before the first start.
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/tenant_nic.h"
#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"

namespace zarn::testing {
namespace {

using ::testing::ElementsAre;

class AddressE2E : public WithKamailio {};

const Json kFiltered = Json::parse(R"({"security.mac_filtering": "true",
                                      "security.ipv4_filtering": "true",
                                      "security.port_isolation": "true"})");

// Addresses held in every way but by a tenant of the burst: a running
// container's report, a stopped one's lease, another's pinned device, a
// deleted tenant's records, an operator's dispatcher destination; and a
// reservation of a container that is gone.
std::string HeldEverywhere() {
  return R"({"containers": {"other": )" + Container("RUNNING", "10.0.3.100") + R"(, "old": )" +
         Container("STOPPED", "10.0.3.101") +
         R"(, "pinned": {"state": "STOPPED", "ipv4": [], "devices": {"eth0": {"name": "eth0",
            "network": "lxdbr0", "type": "nic", "ipv4.address": "10.0.3.105"}}}}})";
}

TEST_F(AddressE2E, ABurstOfLaunchesGivesEachTenantItsOwnFreeAddressOfTheRange) {
  Host host(HeldEverywhere());
  host.RealKamcmd();
  host.Seed("gone1", "10.0.3.102", 1, /*site=*/false);
  Services().Exec(
      "INSERT INTO dispatcher(setid, destination, priority, description) VALUES "
      "(90, 'sip:10.0.3.104:5060', 1, 'carrier')");
  Services().Exec(std::string(tenant_nic::kCreateReservations));
  Services().Exec(
      "INSERT INTO zarn_address(address, uuid, name) VALUES ('10.0.3.103', 'gone-uuid', 'x')");

  const std::vector<std::string> names{"t1", "t2", "t3", "t4", "t5", "t6"};
  std::vector<std::future<RunOutput>> runs;
  for (const auto& name : names) {
    runs.push_back(std::async(std::launch::async, [&host, name] {
      return host.Run({"launch", "tenant-image", name, "--hd", "15GB"});
    }));
  }
  for (auto& run : runs) {
    RunOutput done = run.get();
    EXPECT_EQ(done.status, 0) << done.out << done.err;
  }

  std::set<std::string> pinned;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    Json c = host.lxc().Container(name);
    const Json& nic = c["devices"]["eth0"];
    const std::string address = nic["ipv4.address"].get<std::string>();
    pinned.insert(address);
    for (const auto& [key, value] : kFiltered.items()) {
      EXPECT_EQ(nic[key], value) << key;
    }
    EXPECT_EQ(c["starts"].get<int>(), 1);
    // Registered where LXD pins it, and reserved for this container.
    EXPECT_EQ(Services().Query("SELECT destination FROM dispatcher WHERE description = ?",
                               {mysql::Param::Text(name + " default")}),
              (Rows{{"sip:" + address + ":5060"}}));
    EXPECT_EQ(Services().Query("SELECT uuid FROM zarn_address WHERE address = ?",
                               {mysql::Param::Text(address)}),
              (Rows{{c["uuid"].get<std::string>()}}));
  }
  // Six distinct addresses, none held before, the gone container's
  // reservation left for when nothing else is free.
  EXPECT_THAT(pinned, ElementsAre("10.0.3.106", "10.0.3.107", "10.0.3.108", "10.0.3.109",
                                  "10.0.3.110", "10.0.3.111"));
  RunOutput check = host.Run({"check", "t1", "t2", "t3", "t4", "t5", "t6"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(AddressE2E, ARangeWithNoFreeAddressLeavesTheContainerStoppedAndUnregistered) {
  Host host(R"({"networks": {"lxdbr0": {"ipv4.dhcp.ranges": "10.0.3.100-10.0.3.101"}},
               "containers": {"other": )" +
            Container("RUNNING", "10.0.3.100") + R"(, "old": )" +
            Container("STOPPED", "10.0.3.101") + "}}");
  RunOutput run = host.Run({"launch", "tenant-image", "t1", "--hd", "15GB"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "I: Init container...\n");
  EXPECT_EQ(run.err,
            "no free address left in the tenant network's DHCP range 10.0.3.100-10.0.3.101\n");
  Json t1 = host.lxc().Container("t1");
  EXPECT_EQ(t1["state"].get<std::string>(), "STOPPED");
  EXPECT_EQ(t1["starts"].get<int>(), 0);
  EXPECT_FALSE(t1.contains("devices") && t1["devices"].contains("eth0"));
  EXPECT_EQ(Dispatchers(), Rows{});
}

// Devices of another LXD project on the same bridge are not listed to the
// tool, yet LXD refuses their addresses: the launch takes the next free
// ones, and keeps no reservation of those it was refused.
TEST_F(AddressE2E, AddressesThatDevicesOfOtherProjectsHoldAreSkipped) {
  Host host(R"({"foreign_addresses": ["10.0.3.100", "10.0.3.101"]})");
  RunOutput run = host.Run({"launch", "tenant-image", "t1", "--hd", "15GB"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(host.lxc().Container("t1")["devices"]["eth0"]["ipv4.address"].get<std::string>(),
            "10.0.3.102");
  EXPECT_EQ(Services().Query("SELECT address, name FROM zarn_address"),
            (Rows{{"10.0.3.102", "t1"}}));
  EXPECT_EQ(Dispatchers(), (Rows{{"1", "sip:10.0.3.102:5060", "t1 default"}}));
}

// The simulator's DHCP server would give the next container 10.0.3.150:
// the pinned address is what it starts with.
TEST_F(AddressE2E, AContainerMadeByInitStartsAtItsPinnedAddress) {
  Host host(R"({"next_ip": 150})");
  ASSERT_EQ(host.Run({"init", "tenant-image", "t1", "--hd", "15GB"}).status, 0);
  EXPECT_EQ(host.lxc().Container("t1")["devices"]["eth0"]["ipv4.address"].get<std::string>(),
            "10.0.3.100");
  RunOutput start = host.Run({"start", "t1"});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(host.lxc().Container("t1")["ipv4"], Json::parse(R"(["10.0.3.100"])"));
}

// A restore brings the device back pinned as it was backed up while nobody
// else holds that address, and pins it anew when somebody does; filtered
// either way before it starts.
TEST_F(AddressE2E, ARestoredTenantKeepsItsPinOnlyWhileNobodyElseHoldsIt) {
  struct Case {
    const char* what;
    bool held;
    std::string address;
  };
  for (const Case& c : {Case{"its address free", false, "10.0.3.100"},
                        Case{"its address an operator's destination now", true, "10.0.3.102"}}) {
    SCOPED_TRACE(c.what);
    Host host;
    host.RealKamcmd();
    ASSERT_EQ(host.Run({"launch", "tenant-image", "t1", "--hd", "15GB"}).status, 0);
    const std::string file = host.box().dir() + "/t1.tar";
    ASSERT_EQ(host.Run({"backup", "t1", file}).status, 0);
    ASSERT_EQ(host.Run({"stop", "t1"}).status, 0);
    ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
    ASSERT_EQ(host.Run({"launch", "tenant-image", "t2", "--hd", "15GB"}).status, 0);
    if (c.held) {
      Services().Exec(
          "INSERT INTO dispatcher(setid, destination, priority, description) VALUES "
          "(90, 'sip:10.0.3.100:5060', 1, 'carrier')");
    }
    RunOutput restore = host.Run({"restore", file});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    Json t1 = host.lxc().Container("t1");
    EXPECT_EQ(t1["devices"]["eth0"]["ipv4.address"].get<std::string>(), c.address);
    EXPECT_EQ(t1["ipv4"], Json::array({c.address}));
    for (const auto& [key, value] : kFiltered.items()) {
      EXPECT_EQ(t1["devices"]["eth0"][key], value) << key;
    }
    EXPECT_EQ(
        Services().Query("SELECT destination FROM dispatcher WHERE description = 't1 default'"),
        (Rows{{"sip:" + c.address + ":5060"}}));
    EXPECT_EQ(host.lxc().Container("t2")["ipv4"], Json::array({"10.0.3.101"}));
  }
}

}  // namespace
}  // namespace zarn::testing
