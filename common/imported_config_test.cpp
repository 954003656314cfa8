/*
 * Checks the judgement of restored containers by feeding small listings to FirstRefusedConfig and
 * comparing the exact refusal text. Instance assembles a listing from JSON fragments, and Rules
 * supplies the host ranges, parsed by ParseHostIdRanges from sample files, together with a
 * stand-alone answer for the default profile's eth0. One test passes a complete tenant container,
 * one walks a table of single deviations, and the last two cover the range parser and unreadable
 * listings.
 */
#include "common/imported_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Both files give _lxd and root the same range, IDs 100000 to 10100000. The line for alice is one
// the parser must pass over.
constexpr char kSubuid[] = "_lxd:100000:10000001\nroot:100000:10000001\nalice:1000:1\n";
constexpr char kSubgid[] = "_lxd:100000:10000001\nroot:100000:10000001\n";
// LXD's ID map of an unprivileged container on such a host.
constexpr char kHostMap[] =
    R"([{\"Isuid\":true,\"Isgid\":false,\"Hostid\":100000,\"Nsid\":0,\"Maprange\":10000001},)"
    R"({\"Isuid\":false,\"Isgid\":true,\"Hostid\":100000,\"Nsid\":0,\"Maprange\":10000001}])";
// The backslashes are literal in a raw string. These maps are pasted inside a JSON string value,
// where the inner quotes have to be escaped.
constexpr char kRootMap[] =
    R"([{\"Isuid\":true,\"Isgid\":true,\"Hostid\":0,\"Nsid\":0,\"Maprange\":65536}])";

// The profile's eth0 is on "lxdbr0" and has neither nictype nor parent, so the cases can reach
// both the "has lxdbr0" and the "has none" wording.
ImportRules Rules() {
  return {.host_ids = ParseHostIdRanges(kSubuid, kSubgid),
          .profile_nic = [](const std::string& key) -> Result<std::string> {
            return std::string(key == "network" ? "lxdbr0" : "");
          }};
}

// One instance of LXD's JSON listing, with its local config and devices.
std::string Instance(const std::string& config, const std::string& devices,
                     const std::string& profiles = R"(["default"])") {
  // The fragments go between braces written here, so callers pass bare "key":value pairs; an empty
  // string gives an empty object.
  return R"({"name":"t1","config":{)" + config + R"(},"devices":{)" + devices + R"(},"profiles":)" +
         profiles + "}";
}

TEST(ImportedConfigTest, ATenantContainerAsTheToolMakesItIsAllowed) {
  // Covers each way a key can be allowed: by exact name, by prefix, as an ID map, as the ID base
  // and as other volatile state. The empty list in volatile.last_state.idmap is a valid map
  // without entries.
  const std::string config =
      std::string(R"("image.os":"debian","limits.memory":"512MiB","limits.memory.enforce":"hard",)"
                  R"("limits.cpu.allowance":"50ms/100ms","user.zarn-lxc.restore":"ab12",)"
                  R"("volatile.eth0.hwaddr":"00:16:3e:bc:10:f9","volatile.uuid":"4d9f",)"
                  R"("volatile.idmap.base":"100000","volatile.last_state.idmap":"[]",)"
                  R"("volatile.idmap.next":")") +
      kHostMap + R"(","volatile.idmap.current":")" + kHostMap + R"(")";
  // The NIC names the same network as the profile, which is what lets a local eth0 through.
  const std::string devices =
      R"("root":{"path":"/","pool":"default","size":"2GiB","type":"disk"},)"
      R"("eth0":{"type":"nic","name":"eth0","network":"lxdbr0","ipv4.address":"10.0.3.20",)"
      R"("security.mac_filtering":"true","security.ipv4_filtering":"true"})";
  auto refused = FirstRefusedConfig(Instance(config, devices), Rules());
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(*refused, "");
}

TEST(ImportedConfigTest, WhatAnEditedBackupCouldGiveTheContainerIsRefusedByName) {
  // Rows with four values keep the default profile list; the last row alone replaces it. Each row
  // deviates in one place, so the refusal can be traced to one rule.
  struct Case {
    std::string what;
    std::string config;
    std::string devices;
    std::string refused;
    std::string profiles = R"(["default"])";
  };
  // Expected ID maps are written without backslashes, because the refusal quotes the value after
  // JSON parsing. The map past the range starts at an allowed ID, 100000, but its 20000000 IDs
  // exceed the 10000001 available. Device rows expect a key, a type or a sentence, depending on
  // which check in DeviceRefusal stops them.
  const std::vector<Case> cases = {
      {"privileged", R"("security.privileged":"true")", "", "security.privileged=true"},
      {"nesting", R"("security.nesting":"true")", "", "security.nesting=true"},
      {"raw lxc", R"("raw.lxc":"lxc.apparmor.profile=unconfined")", "",
       "raw.lxc=lxc.apparmor.profile=unconfined"},
      {"raw idmap", R"("raw.idmap":"both 0 0")", "", "raw.idmap=both 0 0"},
      {"kernel modules", R"("linux.kernel_modules":"ip_tables")", "",
       "linux.kernel_modules=ip_tables"},
      {"isolated idmap", R"("security.idmap.isolated":"true")", "", "security.idmap.isolated=true"},
      {"an ID map onto the host's root",
       std::string(R"("volatile.idmap.next":")") + kRootMap + "\"", "",
       std::string("volatile.idmap.next=") +
           R"([{"Isuid":true,"Isgid":true,"Hostid":0,"Nsid":0,"Maprange":65536}])"},
      {"an ID map past the host's range",
       R"("volatile.last_state.idmap":"[{\"Isuid\":true,\"Isgid\":false,\"Hostid\":100000,\"Nsid\":0,\"Maprange\":20000000}]")",
       "",
       R"(volatile.last_state.idmap=[{"Isuid":true,"Isgid":false,"Hostid":100000,"Nsid":0,"Maprange":20000000}])"},
      {"an ID map that is no list", R"("volatile.idmap.next":"0 0 65536")", "",
       "volatile.idmap.next=0 0 65536"},
      {"an ID base below the range", R"("volatile.idmap.base":"0")", "", "volatile.idmap.base=0"},
      {"a host path", "", R"("data":{"type":"disk","source":"/","path":"/mnt"})",
       "device data (source)"},
      {"a root disk from a host path", "",
       R"("root":{"type":"disk","path":"/","pool":"default","source":"/srv"})",
       "device root (source)"},
      {"a second disk", "", R"("data":{"type":"disk","path":"/mnt","pool":"default"})",
       "device data (a disk other than the root disk)"},
      {"a unix device", "", R"("kmsg":{"type":"unix-char","path":"/dev/kmsg"})",
       "device kmsg (type unix-char)"},
      {"a proxy device", "", R"("p":{"type":"proxy","listen":"tcp:0.0.0.0:80"})",
       "device p (type proxy)"},
      {"a second NIC", "", R"("eth1":{"type":"nic","network":"lxdbr0"})",
       "device eth1 (a network device other than eth0)"},
      {"eth0 on another network", "", R"("eth0":{"type":"nic","network":"uplink"})",
       "device eth0 (network uplink, where the default profile has lxdbr0)"},
      {"eth0 macvlan on the host's interface", "",
       R"("eth0":{"type":"nic","nictype":"macvlan","parent":"eno1"})",
       "device eth0 (nictype macvlan, where the default profile has none)"},
      {"a NIC key the tool never sets", "",
       R"("eth0":{"type":"nic","network":"lxdbr0","vlan":"5"})", "device eth0 (vlan)"},
      {"another profile", "", "", "profile privileged", R"(["default","privileged"])"},
  };
  for (const Case& c : cases) {
    auto refused = FirstRefusedConfig(Instance(c.config, c.devices, c.profiles), Rules());
    // A refusal still counts as success of the call, so this fails just on an error; the text is
    // compared next.
    ASSERT_TRUE(refused) << c.what << ": " << refused.error().message;
    EXPECT_EQ(*refused, c.refused) << c.what;
  }
}

TEST(ImportedConfigTest, OnlyTheSubordinateRangesOfRootAndLxdCount) {
  // Skipped here are another user's line, a line without colons, one with an empty name and one
  // whose first ID is no number. One range per file remains, users before groups.
  const auto ranges = ParseHostIdRanges("alice:100000:65536\nroot:200000:65536\nbad\n:1:2\n",
                                        "root:200000:65536\nroot:x:1\n");
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges[0].uid);
  EXPECT_EQ(ranges[0].first, 200000u);
  EXPECT_EQ(ranges[0].count, 65536u);
  EXPECT_FALSE(ranges[1].uid);

  // An empty file and one with entries for other users alone both lead to the default range.
  const auto defaults = ParseHostIdRanges("", "alice:100000:65536\n");
  ASSERT_EQ(defaults.size(), 2u);
  for (const auto& range : defaults) {
    EXPECT_EQ(range.first, 1000000u);
    EXPECT_EQ(range.count, 1000000000u);
  }
}

TEST(ImportedConfigTest, AListingThatIsNotAnInstanceIsAnError) {
  // The first and last texts do not parse, the second is no object, and the third has a config of
  // the wrong type.
  for (const char* text : {"", "[]", "{\"config\":[]}", "not json"}) {
    EXPECT_FALSE(FirstRefusedConfig(text, Rules())) << text;
  }
}

}  // namespace
}  // namespace zarn
