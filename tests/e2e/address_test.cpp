// The address a tenant's device is pinned to, through the real binary:
// chosen from the DHCP range, held by nobody else, never the same for two
// launches at once, and in place with LXD's filters before the first start.
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/lxd/tenant_nic.h"
#include "common/util/mysql.h"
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

// A tenant from before the tool pinned devices: wired at 10.0.3.15, its
// device the profile's, with a memory limit (no advice of that kind).
std::string UnpinnedTenant(const std::string& state, const std::string& extra = "") {
  return R"({"containers": {"t1": )" +
         TenantContainer(state, state == "RUNNING" ? "10.0.3.15" : "", "t1", Settings("t1"),
                         R"({"limits.memory": "1GiB"})", "") +
         extra + "}}";
}
// t1's records at 10.0.3.15, its site, a default HTTPS site; Kamailio has
// loaded them.
void SeedTenant(Host& host) {
  host.RealKamcmd();
  host.Seed("t1", "10.0.3.15", 1);
  host.DefaultHttpsSite();
  ReloadKamailio();
}
Json Nic(const Host& host, const std::string& name) {
  Json c = host.lxc().Container(name);
  return c.contains("devices") && c["devices"].contains("eth0") ? c["devices"]["eth0"] : Json();
}

const std::string kUnpinned =
    "t1 lxd: network device eth0 pinned and secured | without ipv4.address, "
    "security.mac_filtering, security.ipv4_filtering";

// A running tenant is pinned where it is and filtered, without a replug:
// it keeps its address throughout; its port isolation is pending (advice,
// not a finding) until the tool's own stop and start, which sets it while
// the container is stopped. The transcripts are a golden.
TEST_F(AddressE2E, ARunningTenantIsPinnedWhereItIsAndIsolatedAtItsNextStart) {
  Host host(UnpinnedTenant("RUNNING"));
  SeedTenant(host);
  RunOutput json = host.Run({"check", "--format", "json"});
  EXPECT_EQ(Findings(json), std::vector<std::string>{kUnpinned});

  std::string transcripts;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"check"}, {"check", "--fix"}, {"check"}, {"stop", "t1"}, {"start", "t1"}, {"check"}}) {
    RunOutput run = host.Run(args);
    transcripts += Transcript(args, run);
    if (args == std::vector<std::string>{"check", "--fix"}) {
      SCOPED_TRACE("after check --fix");
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      // Pinned at the address it had, filtered, not replugged: the
      // simulator would have taken its address away until a restart.
      Json t1 = host.lxc().Container("t1");
      EXPECT_EQ(t1["ipv4"], Json::array({"10.0.3.15"}));
      EXPECT_EQ(Nic(host, "t1"), Json::parse(R"({"name": "eth0", "network": "lxdbr0",
          "type": "nic", "ipv4.address": "10.0.3.15", "security.mac_filtering": "true",
          "security.ipv4_filtering": "true"})"));
      EXPECT_EQ(t1["restarts"].get<int>() + t1["stops"].get<int>(), 0);
      EXPECT_EQ(Services().Query("SELECT address, uuid, name FROM zarn_address"),
                (Rows{{"10.0.3.15", t1["uuid"].get<std::string>(), "t1"}}));
    }
  }
  ExpectGolden("inventory/nic-fix.txt", transcripts);
  EXPECT_EQ(Nic(host, "t1")["security.port_isolation"], "true");
  EXPECT_EQ(host.lxc().Container("t1")["ipv4"], Json::array({"10.0.3.15"}));
  EXPECT_EQ(Dispatchers(), (Rows{{"1", "sip:10.0.3.15:5060", "t1 default"}}));
}

// A stopped tenant gets everything at once, at the address its records
// name; it starts there, and nothing is pending.
TEST_F(AddressE2E, AStoppedTenantGetsItsPinFiltersAndIsolationFromFix) {
  Host host(UnpinnedTenant("STOPPED"));
  SeedTenant(host);
  RunOutput check = host.Run({"check", "--format", "json"});
  EXPECT_EQ(Findings(check), std::vector<std::string>{kUnpinned + ", security.port_isolation"});
  RunOutput fix = host.Run({"check", "--fix"});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_THAT(fix.out, ::testing::HasSubstr("I: t1: pinning its network device and turning on "
                                            "LXD's filters and port isolation\n"));
  EXPECT_EQ(Nic(host, "t1"), Json::parse(R"({"name": "eth0", "network": "lxdbr0", "type": "nic",
      "ipv4.address": "10.0.3.15", "security.mac_filtering": "true",
      "security.ipv4_filtering": "true", "security.port_isolation": "true"})"));
  RunOutput start = host.Run({"start", "t1"});
  EXPECT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(host.lxc().Container("t1")["ipv4"], Json::array({"10.0.3.15"}));
  RunOutput again = host.Run({"check"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out, "No findings: 1 tenant checked.\n");
}

// The address a running tenant has now is held by another container: its
// device is not pinned there (nor anywhere else while it runs), nothing is
// changed or re-pointed, and the finding stays; the run says why and what
// it would take.
TEST_F(AddressE2E, ARunningTenantsAddressHeldByAnotherContainerIsNotPinned) {
  struct Case {
    const char* what;
    std::string other;  // the simulator's entry of container "other"
    bool reserved;      // zarn_address holds 10.0.3.15 for "other"
    std::string why;
    std::vector<std::string> findings = {kUnpinned};  // after the run
  };
  const std::string other_uuid = "0e0e0000-0000-4000-8000-000000000001";
  const Case cases[] = {
      {"pinned in another container's configuration",
       R"({"state": "STOPPED", "ipv4": [], "devices": {"eth0": {"name": "eth0",
           "network": "lxdbr0", "type": "nic", "ipv4.address": "10.0.3.15"}}})",
       false, "the device of container other is pinned to 10.0.3.15 too"},
      {"leased to another container", Container("STOPPED", "10.0.3.15"), false,
       "LXD's DHCP server leases 10.0.3.15 to container other too"},
      {"reserved for another container", Container("RUNNING", "10.0.3.20"), true,
       "10.0.3.15 is reserved for container other too"},
      {"reported by another container",
       Container("RUNNING", "10.0.3.15"),
       false,
       "container other reports 10.0.3.15 too",
       {"t1 lxd: address 10.0.3.15 of t1 alone | container other reports it too", kUnpinned}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json other = Json::parse(c.other);
    other["uuid"] = other_uuid;
    Host host(UnpinnedTenant("RUNNING", R"(, "other": )" + other.dump()));
    SeedTenant(host);
    if (c.reserved) {
      Services().Exec(std::string(tenant_nic::kCreateReservations));
      Services().Exec("INSERT INTO zarn_address(address, uuid, name) VALUES (?, ?, 'other')",
                      {mysql::Param::Text("10.0.3.15"), mysql::Param::Text(other_uuid)});
    }
    const Rows reservations = c.reserved ? Rows{{"10.0.3.15", other_uuid}} : Rows{};
    RunOutput fix = host.Run({"check", "--fix"});
    EXPECT_EQ(fix.status, 2) << fix.out << fix.err;
    EXPECT_EQ(fix.err, "");
    EXPECT_THAT(fix.out,
                ::testing::HasSubstr("I: t1: its network device is left as it is: " + c.why +
                                     "; stopped, check --fix pins it to a free "
                                     "address\n"));
    EXPECT_EQ(Nic(host, "t1"), Json());
    EXPECT_EQ(host.lxc().Container("t1")["ipv4"], Json::array({"10.0.3.15"}));
    EXPECT_EQ(Services().Query("SELECT address, uuid FROM zarn_address"), reservations);
    EXPECT_EQ(Dispatchers(), (Rows{{"1", "sip:10.0.3.15:5060", "t1 default"}}));
    RunOutput again = host.Run({"check", "--format", "json"});
    EXPECT_EQ(Findings(again), c.findings);
  }
}

// The restart after a resize of a running tenant whose port isolation is
// pending: a stop, the key while it is stopped, and a start, instead of
// LXD's restart.
TEST_F(AddressE2E, AResizeOfATenantWhoseIsolationIsPendingSetsItWhileStopped) {
  Json t1 = Json::parse(TenantContainer("RUNNING", "10.0.3.15", "t1", Settings("t1"),
                                        R"({"limits.memory": "1GiB"})"));
  t1["devices"]["eth0"].erase("security.port_isolation");
  Host host(R"({"containers": {"t1": )" + t1.dump() + "}}");
  SeedTenant(host);
  RunOutput resize = host.Run({"res", "cfg", "t1", "--hd", "20GB"});
  EXPECT_EQ(resize.status, 0) << resize.out << resize.err;
  EXPECT_EQ(resize.out, "I: Network device secured\n");
  Json after = host.lxc().Container("t1");
  EXPECT_EQ(Nic(host, "t1")["security.port_isolation"], "true");
  EXPECT_EQ(after["state"], "RUNNING");
  EXPECT_EQ(after["ipv4"], Json::array({"10.0.3.15"}));
  EXPECT_EQ(after["stops"].get<int>(), 1);
  EXPECT_EQ(after["restarts"].get<int>(), 0);
  EXPECT_EQ(after["root"]["size"], "20GiB");
  RunOutput check = host.Run({"check"});
  EXPECT_EQ(check.out, "No findings: 1 tenant checked.\n");
}

// A host from before the tenant table and the pinning: one run of check
// --fix adopts the tenant (its tenant row, from its plain records) and then
// pins its device where it is.
TEST_F(AddressE2E, ATenantFromBeforeTheTenantTableIsAdoptedAndPinnedInOneRun) {
  Host host(UnpinnedTenant("RUNNING"));
  host.RealKamcmd();
  host.Seed("t1", "10.0.3.15", 1, /*site=*/true, /*tenant_row=*/false);
  host.DefaultHttpsSite();
  ReloadKamailio();
  RunOutput check = host.Run({"check", "--format", "json"});
  EXPECT_EQ(Findings(check),
            (std::vector<std::string>{"t1 database: tenant row of t1 (did 1) | none", kUnpinned}));
  RunOutput fix = host.Run({"check", "--fix"});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  const std::string uuid = host.lxc().Container("t1")["uuid"].get<std::string>();
  EXPECT_EQ(Services().Query("SELECT did, uuid, address FROM zarn_tenant WHERE name = 't1'"),
            (Rows{{"1", uuid, "10.0.3.15"}}));
  EXPECT_EQ(Nic(host, "t1")["ipv4.address"], "10.0.3.15");
  EXPECT_EQ(host.lxc().Container("t1")["ipv4"], Json::array({"10.0.3.15"}));
  RunOutput again = host.Run({"check", "--format", "json"});
  EXPECT_EQ(Findings(again), std::vector<std::string>{});
}

}  // namespace
}  // namespace zarn::testing
