/*
 * Feeds hand-built instance listings to FirstRefusedConfig and compares the exact text it returns,
 * so a change in the wording of a refusal fails here too. Config and device fragments are wrapped
 * into one listing, and a fixed answer takes the place of the default profile's eth0, so no LXD is
 * needed. The three outcomes are covered in turn: an empty string, a named refusal and an error.
 */
#include "common/backup/imported_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

ImportRules Rules() {
  // Every key but network comes back empty, which the check reports as "none" in a mismatch.
  return {.profile_nic = [](const std::string& key) -> Result<std::string> {
    return std::string(key == "network" ? "lxdbr0" : "");
  }};
}

// One instance of LXD's JSON listing, with its local config and devices.
std::string Instance(const std::string& config, const std::string& devices,
                     const std::string& profiles = R"(["default"])") {
  // `config` and `devices` go in as bare members without their braces, so "" gives an empty
  // object; `profiles` must be a whole JSON array.
  return R"({"name":"t1","config":{)" + config + R"(},"devices":{)" + devices + R"(},"profiles":)" +
         profiles + "}";
}

TEST(ImportedConfigTest, ATenantContainerAsTheToolMakesItIsAllowed) {
  const std::string config =
      std::string(R"("image.os":"debian","limits.memory":"512MiB","limits.memory.enforce":"hard",)"
                  R"("limits.cpu.allowance":"50ms/100ms","user.zarn-lxc.restore":"ab12",)"
                  R"("volatile.eth0.hwaddr":"00:16:3e:bc:10:f9","volatile.uuid":"4d9f",)"
                  R"("volatile.idmap.base":"0","volatile.last_state.idmap":"[]",)"
                  R"("volatile.idmap.next":"[{\"Isuid\":true,\"Hostid\":100000}]")");
  // The network equals what Rules() answers; nictype and parent are absent, so the profile is not
  // asked for them.
  const std::string devices =
      R"("root":{"path":"/","pool":"default","size":"2GiB","type":"disk"},)"
      R"("eth0":{"type":"nic","name":"eth0","network":"lxdbr0","ipv4.address":"10.0.3.20",)"
      R"("security.mac_filtering":"true","security.ipv4_filtering":"true"})";
  auto refused = FirstRefusedConfig(Instance(config, devices), Rules());
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(*refused, "");
}

TEST(ImportedConfigTest, WhatAnEditedBackupCouldGiveTheContainerIsRefusedByName) {
  struct Case {
    std::string what;
    std::string config;
    std::string devices;
    std::string refused;
    // Last and with a default, so that a case may leave it out and get the default profile alone.
    std::string profiles = R"(["default"])";
  };
  // A device's keys are checked before its path or name: "data" with a source is refused for
  // `source`, and only without one for not being the root disk. For macvlan, nictype is compared
  // before parent, so eno1 is never reached.
  const std::vector<Case> cases = {
      {"privileged", R"("security.privileged":"true")", "", "security.privileged=true"},
      {"nesting", R"("security.nesting":"true")", "", "security.nesting=true"},
      {"raw lxc", R"("raw.lxc":"lxc.apparmor.profile=unconfined")", "",
       "raw.lxc=lxc.apparmor.profile=unconfined"},
      {"raw idmap", R"("raw.idmap":"both 0 0")", "", "raw.idmap=both 0 0"},
      {"kernel modules", R"("linux.kernel_modules":"ip_tables")", "",
       "linux.kernel_modules=ip_tables"},
      {"isolated idmap", R"("security.idmap.isolated":"true")", "", "security.idmap.isolated=true"},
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
    // An error holds no string to dereference, so the test stops here, while a wrong text below
    // lets the remaining cases run.
    ASSERT_TRUE(refused) << c.what << ": " << refused.error().message;
    EXPECT_EQ(*refused, c.refused) << c.what;
  }
}

TEST(ImportedConfigTest, AListingThatIsNotAnInstanceIsAnError) {
  // The third text is an object and gets past the first check, but its config is an array; the
  // others fail as no object.
  for (const char* text : {"", "[]", "{\"config\":[]}", "not json"}) {
    EXPECT_FALSE(FirstRefusedConfig(text, Rules())) << text;
  }
}

}  // namespace
}  // namespace zarn
