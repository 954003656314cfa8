/*
 * Feeds literal JSON and hand-built containers to the LXD listing code and checks the fields that
 * come out, so no LXD server is needed. ParseLxdList turns the listing text into containers;
 * MarkOfflineMembers then edits such a list in place from a table of cluster member statuses.
 * PlaceAddress works on one container, weighing its pinned address against the reported ones, and
 * ParseDeleteProtected reads a single flag for a named container. The address tests share one
 * tenant network, and the larger tests are tables whose rows name themselves in failure output.
 */
#include "common/lxd/listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::lxd {
namespace {

const IPv4Network kNetwork{0x0a000301, 24};  // the bridge 10.0.3.1/24

// Cut down from LXD 5.0's "lxc list --format json": a running container
// whose loopback comes first and whose own device sets the root size, a
// stopped one with its root disk from the profile.
constexpr char kLxdList[] = R"([
 {"name":"web01","status":"Running",
  "config":{"limits.memory":"1GiB"},
  "expanded_config":{"limits.memory":"1GiB","limits.memory.enforce":"hard",
                     "limits.cpu.allowance":"50ms/100ms",
                     "volatile.eth0.host_name":"veth5d3a1b2c"},
  "expanded_devices":{"eth0":{"type":"nic","network":"lxdbr0"},
                      "root":{"path":"/","pool":"default","size":"15GiB","type":"disk"}},
  "state":{"status":"Running","network":{
    "lo":{"addresses":[{"family":"inet","address":"127.0.0.1","scope":"local"}]},
    "eth0":{"addresses":[{"family":"inet6","address":"fe80::1","scope":"link"},
                         {"family":"inet","address":"10.0.3.15","scope":"global"}],
            "host_name":"veth5d3a1b2c"}}}},
 {"name":"web02","status":"Stopped","expanded_config":{},
  "expanded_devices":{"root":{"path":"/","pool":"default","type":"disk"}},
  "state":null}
])";

TEST(ParseLxdListTest, TakesNameStateAddressLimitsAndRootSize) {
  auto containers = ParseLxdList(kLxdList, kNetwork);
  // ASSERT rather than EXPECT, because the lines below dereference the result, which holds no list
  // after a failure.
  ASSERT_TRUE(containers) << containers.error().message;
  ASSERT_EQ(containers->size(), 2u);
  const Container& web01 = (*containers)[0];
  EXPECT_EQ(web01.name, "web01");
  // The listing says "Running"; the parser upper-cases it, and code such as WantsKeysAtStart and
  // SecureRunningNic compares against the upper-case words.
  EXPECT_EQ(web01.state, "RUNNING");
  EXPECT_EQ(web01.address, "10.0.3.15");
  EXPECT_EQ(web01.memory, "1GiB");
  EXPECT_EQ(web01.memory_enforce, "hard");
  EXPECT_EQ(web01.cpu_allowance, "50ms/100ms");
  EXPECT_EQ(web01.disk_size, "15GiB");
  const Container& web02 = (*containers)[1];
  EXPECT_EQ(web02.state, "STOPPED");
  // A stopped container has a null state, which must give an empty address and not fail the whole
  // listing.
  EXPECT_EQ(web02.address, "");
  // The root disk is there but has no size key, so the size is empty.
  EXPECT_EQ(web02.disk_size, "");
}

TEST(ParseLxdListTest, LocationIsTheMemberAndEmptyOnASingleHost) {
  auto containers = ParseLxdList(
      R"([{"name":"a","status":"Error","location":"m2"},)"
      R"({"name":"b","status":"Stopped","location":"none"},{"name":"c","status":"Error"}])",
      kNetwork);
  ASSERT_TRUE(containers) << containers.error().message;
  ASSERT_EQ(containers->size(), 3u);
  EXPECT_EQ((*containers)[0].location, "m2");
  // LXD's "none" and an absent key both become the empty string, so callers have one test for "no
  // member".
  EXPECT_EQ((*containers)[1].location, "");
  EXPECT_EQ((*containers)[2].location, "");

  // Container a is in error on m2 and gets marked; b is stopped and has no location, so it stays
  // unmarked.
  MarkOfflineMembers(*containers, {{"m2", "Offline"}});
  EXPECT_TRUE((*containers)[0].member_offline);
  EXPECT_FALSE((*containers)[1].member_offline);
}

// A snapshot's name as LXD 5.0 lists it, or with its container's name in
// front; the backup mark only from the container's own configuration (a
// profile's keys are the host's, and no backup sets one).
TEST(ParseLxdListTest, SnapshotNamesAndTheBackupMark) {
  auto containers = ParseLxdList(
      R"([{"name":"t1","status":"Running","snapshots":[{"name":"zarn-backup-1"},)"
      R"({"name":"t1/nightly"}]},)"
      R"({"name":"zarn-backup-1","status":"Stopped","snapshots":null,)"
      R"("config":{"user.zarn-lxc.backup-of":"u-1"}},)"
      R"({"name":"c","status":"Stopped","expanded_config":{"user.zarn-lxc.backup-of":"u-1"}}])",
      kNetwork);
  ASSERT_TRUE(containers) << containers.error().message;
  ASSERT_EQ(containers->size(), 3u);
  // The "t1/" prefix is cut from "t1/nightly". The parentheses round the vector are needed, as the
  // macro would otherwise split its arguments at the comma inside the braces.
  EXPECT_EQ((*containers)[0].snapshots, (std::vector<std::string>{"zarn-backup-1", "nightly"}));
  EXPECT_EQ((*containers)[0].backup_of, "");
  // A null snapshot list reads as an empty one.
  EXPECT_TRUE((*containers)[1].snapshots.empty());
  EXPECT_EQ((*containers)[1].backup_of, "u-1");
  EXPECT_EQ((*containers)[2].backup_of, "");
}

TEST(MarkOfflineMembersTest, InErrorOnAMemberWhateverTheClusterSays) {
  using C = Container;
  // The rows vary state and location separately: a and c share member m1 and differ in state,
  // while a and d share the error state and differ in having a member.
  std::vector<C> containers = {{.name = "a", .state = "ERROR", .location = "m1"},
                               {.name = "b", .state = "ERROR", .location = "m2"},
                               {.name = "c", .state = "RUNNING", .location = "m1"},
                               {.name = "d", .state = "ERROR"}};
  MarkOfflineMembers(containers, {{"m1", "Online"}, {"m2", "Offline"}});
  EXPECT_TRUE(containers[0].member_offline);  // the grey time before the cluster notices
  // The cluster's word is recorded as given, even where it contradicts member_offline.
  EXPECT_EQ(containers[0].member_status, "Online");
  EXPECT_TRUE(containers[1].member_offline);
  EXPECT_EQ(containers[1].member_status, "Offline");
  EXPECT_FALSE(containers[2].member_offline);
  EXPECT_FALSE(containers[3].member_offline);  // a single host's own error state
}

TEST(ParseLxdListTest, RefusesWhatIsNotAListOfNamedInstances) {
  // In order: no text, an object instead of a list, an instance without a name, a list cut short,
  // and a JSON null.
  for (const char* text : {"", "{}", "[{\"status\":\"Running\"}]", "[1", "null"}) {
    EXPECT_FALSE(ParseLxdList(text, kNetwork)) << text;
  }
  // An empty list is a valid answer, a host without containers, and must stay distinct from a
  // failure.
  EXPECT_TRUE(ParseLxdList("[]", kNetwork));
}

// The tenant's address is that of the device LXD attached, inside the
// tenant network, whatever the container's root user adds or renames.
struct AddressCase {
  const char* name;
  const char* devices;  // expanded_devices
  const char* config;   // expanded_config
  const char* network;  // state.network
  const char* address;
  const char* stray;
};

constexpr char kEth0[] = R"({"eth0":{"type":"nic","network":"lxdbr0","name":"eth0"}})";
// Ties the device to the interface whose host_name is veth1, whatever that interface is called
// inside the container.
constexpr char kVolatile[] = R"({"volatile.eth0.host_name":"veth1"})";
constexpr char kLo[] =
    R"("lo":{"addresses":[{"family":"inet","address":"127.0.0.1","scope":"local"}],"host_name":""})";

// Returns one "name":{...} member without outer braces, so that callers can join several with
// commas in the order they want to test. An empty host stands for an interface with no host side,
// and an empty address list gives "addresses":[].
std::string Interface(const char* name, const char* host,
                      const std::vector<const char*>& addresses) {
  std::string list;
  for (const char* address : addresses) {
    list += std::string(list.empty() ? "" : ",") + R"({"family":"inet","address":")" + address +
            R"(","netmask":"24","scope":"global"})";
  }
  return std::string("\"") + name + R"(":{"addresses":[)" + list + R"(],"host_name":")" + host +
         "\"}";
}

TEST(ParseLxdListTest, TheAddressOfTheAttachedDeviceInsideTheTenantNetwork) {
  const std::string eth0 = Interface("eth0", "veth1", {"10.0.3.15"});
  const std::string docker0 = Interface("docker0", "", {"172.17.0.1"});
  const std::string tun0 = Interface("tun0", "", {"10.8.0.1"});
  // Entry i belongs to row i of the cases table below; they are built here because they are joined
  // from strings at run time.
  const std::string cases_network[] = {
      "{" + docker0 + "," + eth0 + "," + kLo + "}",
      "{" + eth0 + "," + kLo + "," + tun0 + "}",
      "{" + Interface("eth0", "veth1", {"10.0.3.20", "10.0.3.15"}) + "," + kLo + "}",
      "{" + Interface("eth0", "veth1", {"192.168.9.9", "10.0.3.15"}) + "," + kLo + "}",
      "{" + Interface("eth0", "veth1", {"192.168.9.9"}) + "," + kLo + "}",
      "{" + eth0 + "," + kLo + "}",
      // The attached device renamed, and a bridge of the container's own
      // given its name and an address of the tenant network.
      "{" + Interface("eth0", "", {"10.0.3.77"}) + "," + Interface("eth9", "veth1", {"10.0.3.15"}) +
          "}",
      "{" + Interface("docker0", "", {"10.0.3.77"}) + "," + eth0 + "}",
      "{" + eth0 + "}",
      "{" + Interface("eth0", "veth1", {}) + "," + docker0 + "}",
  };
  const AddressCase cases[] = {
      {"docker0 sorts first", kEth0, kVolatile, nullptr, "10.0.3.15", ""},
      {"a tunnel beside eth0", kEth0, kVolatile, nullptr, "10.0.3.15", ""},
      {"two addresses on eth0: the first", kEth0, kVolatile, nullptr, "10.0.3.20", ""},
      {"two on eth0, the first outside", kEth0, kVolatile, nullptr, "10.0.3.15", ""},
      {"only an address outside the tenant network", kEth0, kVolatile, nullptr, "", "192.168.9.9"},
      {"no NIC device", R"({"root":{"type":"disk","path":"/"}})", kVolatile, nullptr, "", ""},
      {"the device renamed inside", kEth0, kVolatile, nullptr, "10.0.3.15", ""},
      {"a bridge inside with a tenant-network address", kEth0, kVolatile, nullptr, "10.0.3.15", ""},
      {"without the volatile key: the device's interface with a host side", kEth0, "{}", nullptr,
       "10.0.3.15", ""},
      {"no address yet on eth0", kEth0, kVolatile, nullptr, "", ""},
  };
  // Compares the lengths only; a row added in the middle of one table must go in at the same index
  // in the other.
  static_assert(std::size(cases) == std::size(cases_network));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const AddressCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string json = std::string(R"([{"name":"t1","status":"Running","devices":{},)") +
                             R"("expanded_devices":)" + c.devices + R"(,"expanded_config":)" +
                             c.config + R"(,"state":{"status":"Running","network":)" +
                             cases_network[i] + "}}]";
    auto containers = ParseLxdList(json, kNetwork);
    // A parse failure here ends the whole test, not just this row, while the EXPECT checks below
    // let later rows run.
    ASSERT_TRUE(containers) << containers.error().message << json;
    ASSERT_EQ(containers->size(), 1u);
    EXPECT_EQ((*containers)[0].address, c.address) << json;
    EXPECT_EQ((*containers)[0].stray_address, c.stray) << json;
  }
}

TEST(ParseLxdListTest, ANicFromAProfileCounts) {
  // The default profile's eth0: in expanded_devices only.
  auto containers = ParseLxdList(
      R"([{"name":"t1","status":"Running","devices":{"root":{"type":"disk","path":"/"}},)"
      R"("expanded_devices":{"eth0":{"type":"nic","network":"lxdbr0","name":"eth0"},)"
      R"("root":{"type":"disk","path":"/"}},"expanded_config":{"volatile.eth0.host_name":"vethA"},)"
      R"("state":{"network":{"eth0":{"host_name":"vethA","addresses":[)"
      R"({"family":"inet","address":"10.0.3.9","scope":"global"}]}}}}])",
      kNetwork);
  ASSERT_TRUE(containers);
  EXPECT_EQ((*containers)[0].address, "10.0.3.9");
}

// The address is the one LXD's configuration pins the NIC to; what the
// tenant reports is only compared with it, and the network's own, its
// broadcast and the host's address are never a tenant's.
TEST(PlaceAddressTest, ThePinnedAddressIsTheTenantsAndTheNetworksOwnAreNever) {
  struct Case {
    const char* what;
    std::string pinned;
    std::vector<std::string> reported;
    std::string address;
    // The first reported address that a tenant may have, empty when there is none; it differs from
    // address when the tenant left its pin.
    std::string reported_address;
    // Further reported addresses inside the network, the host's own included when it stands beside
    // a usable one.
    std::vector<std::string> extra;
    std::string stray;
  };
  const Case cases[] = {
      {"pinned and reported", "10.0.3.20", {"10.0.3.20"}, "10.0.3.20", "10.0.3.20", {}, ""},
      {"the tenant took another address",
       "10.0.3.20",
       {"10.0.3.21"},
       "10.0.3.20",
       "10.0.3.21",
       {},
       ""},
      {"pinned, network not up yet", "10.0.3.20", {}, "", "", {}, ""},
      {"pinned, reporting only outside", "10.0.3.20", {"192.0.2.7"}, "10.0.3.20", "", {}, ""},
      {"a second address in the network",
       "",
       {"10.0.3.15", "10.0.3.16"},
       "10.0.3.15",
       "10.0.3.15",
       {"10.0.3.16"},
       ""},
      {"the host's address", "", {"10.0.3.1"}, "", "", {}, "10.0.3.1"},
      {"the network's address", "", {"10.0.3.0"}, "", "", {}, "10.0.3.0"},
      {"the broadcast address", "", {"10.0.3.255"}, "", "", {}, "10.0.3.255"},
      {"the host's address beside its own",
       "",
       {"10.0.3.1", "10.0.3.15"},
       "10.0.3.15",
       "10.0.3.15",
       {"10.0.3.1"},
       ""},
      {"pinned to the host's address: no pin",
       "10.0.3.1",
       {"10.0.3.15"},
       "10.0.3.15",
       "10.0.3.15",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Container container{.nic_addresses = c.reported};
    container.pinned_address = c.pinned;
    // Reads pinned_address and nic_addresses and writes its results into the same container, so
    // both must be set first.
    PlaceAddress(container, kNetwork);
    EXPECT_EQ(container.address, c.address);
    EXPECT_EQ(container.reported_address, c.reported_address);
    EXPECT_EQ(container.extra_addresses, c.extra);
    EXPECT_EQ(container.stray_address, c.stray);
  }

  // From LXD's listing: the NIC's ipv4.address and the container's identity.
  auto containers = ParseLxdList(
      R"([{"name":"t1","status":"Running","expanded_config":{"volatile.uuid":"c99cc201",)"
      R"("volatile.eth0.hwaddr":"00:16:3E:AA:BB:CC","volatile.eth0.host_name":"vethA"},)"
      R"("expanded_devices":{"eth0":{"type":"nic",)"
      R"("network":"lxdbr0","ipv4.address":"10.0.3.20"}},"state":{"network":{"eth0":{)"
      R"("host_name":"vethA","addresses":[{"family":"inet","address":"10.0.3.21","scope":"global"}]}}}}])",
      kNetwork);
  ASSERT_TRUE(containers);
  EXPECT_EQ((*containers)[0].address, "10.0.3.20");
  EXPECT_EQ((*containers)[0].reported_address, "10.0.3.21");
  EXPECT_EQ((*containers)[0].uuid, "c99cc201");
  // Lower-cased from "00:16:3E:AA:BB:CC". The lease checks in tenant_nic.cpp compare hwaddr as
  // plain text, so a difference in case would make a container's own lease look like another's.
  EXPECT_EQ((*containers)[0].hwaddr, "00:16:3e:aa:bb:cc");
}

}  // namespace
}  // namespace zarn::lxd

namespace zarn::lxd {
namespace {

// What LXD expands counts: a profile's key as much as the container's own.
TEST(ParseDeleteProtectedTest, ReadsTheExpandedKeyOfThatContainerOnly) {
  struct Case {
    const char* what;
    std::string listing;
    // No value means the container is not in the listing, which differs from false, where it is
    // listed but not protected.
    std::optional<bool> protected_;
  };
  auto one = [](const std::string& name, const std::string& own, const std::string& expanded) {
    return R"([{"name":")" + name + R"(","config":)" + own + R"(,"expanded_config":)" + expanded +
           "}]";
  };
  const std::string key = R"("security.protection.delete")";
  // The c10 row shows that names must match in full: c1 is only a prefix of it.
  const Case cases[] = {
      {"its own key", one("c1", "{" + key + R"(:"true"})", "{" + key + R"(:"true"})"), true},
      {"a profile's key", one("c1", "{}", "{" + key + R"(:"true"})"), true},
      {"LXD's other truth words", one("c1", "{}", "{" + key + R"(:"On"})"), true},
      {"one", one("c1", "{}", "{" + key + R"(:"1"})"), true},
      {"false", one("c1", "{}", "{" + key + R"(:"false"})"), false},
      {"not set", one("c1", "{}", "{}"), false},
      {"no expanded configuration", R"([{"name":"c1"}])", false},
      // Another container's key never counts for this one.
      {"only another container", one("c10", "{}", "{" + key + R"(:"true"})"), std::nullopt},
      {"none", "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseDeleteProtected(c.listing, "c1");
    ASSERT_TRUE(got) << got.error().message;
    // Compares two optionals, so a missing container and an unprotected one cannot pass for each
    // other.
    EXPECT_EQ(*got, c.protected_);
  }
  // Text that is not JSON is a failure, not "container not listed"; this checks the outer result,
  // not the flag.
  EXPECT_FALSE(ParseDeleteProtected("Error", "c1"));
}

}  // namespace
}  // namespace zarn::lxd
