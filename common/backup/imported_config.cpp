#include "common/backup/imported_config.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zarn {
namespace {

using nlohmann::json;

// Keys a tenant container may carry as they are: what the tool sets
// (limits), LXD's own start-up and protection settings, and free text.
constexpr std::array kAllowedKeys = {
    "limits.cpu",
    "limits.cpu.allowance",
    "limits.cpu.priority",
    "limits.memory",
    "limits.memory.enforce",
    "limits.memory.swap",
    "limits.memory.swap.priority",
    "limits.processes",
    "limits.disk.priority",
    "limits.network.priority",
    "boot.autostart",
    "boot.autostart.delay",
    "boot.autostart.priority",
    "boot.host_shutdown_timeout",
    "boot.stop.priority",
    "security.protection.delete",
    "security.protection.shift",
    "snapshots.schedule",
    "snapshots.schedule.stopped",
    "snapshots.pattern",
    "snapshots.expiry",
};
// Prefixes of keys that describe the container or concern it alone.
constexpr std::array kAllowedPrefixes = {"image.", "user.", "environment.", "cloud-init."};
constexpr std::array kDiskKeys = {"type", "path", "pool", "size", "size.state"};
constexpr std::array kNicKeys = {"type",
                                 "name",
                                 "network",
                                 "nictype",
                                 "parent",
                                 "hwaddr",
                                 "host_name",
                                 "mtu",
                                 "ipv4.address",
                                 "ipv6.address",
                                 "security.mac_filtering",
                                 "security.ipv4_filtering",
                                 "security.ipv6_filtering",
                                 "security.port_isolation"};
// What a local eth0 must leave as the default profile has it.
constexpr std::array kNicConnection = {"network", "nictype", "parent"};

template <size_t N>
bool Contains(const std::array<const char*, N>& list, std::string_view key) {
  return std::ranges::find(list, key) != list.end();
}

bool KeyAllowed(const std::string& key) {
  if (Contains(kAllowedKeys, key) ||
      std::ranges::any_of(kAllowedPrefixes, [&](const char* p) { return key.starts_with(p); })) {
    return true;
  }
  // LXD's volatile state concerns the container alone: its import makes
  // the ID map anew for this host (volatile.idmap.next and .base, measured
  // with LXD 5.0: a map onto the host's root in the file came back as the
  // host's unprivileged map); the rest is the MAC address, the UUID,
  // host-side names, the last power state and templates to apply inside.
  return key.starts_with("volatile.");
}

// Why a local device is refused, "" when it is allowed.
Result<std::string> DeviceRefusal(const std::string& name, const json& device,
                                  const ImportRules& rules) {
  if (!device.is_object()) {
    return std::string("not a device");
  }
  const std::string type = device.value("type", "");
  for (const auto& [key, value] : device.items()) {
    if (!value.is_string()) {
      return key + " is not text";
    }
    const bool known =
        (type == "disk" && Contains(kDiskKeys, key)) || (type == "nic" && Contains(kNicKeys, key));
    if (!known) {
      return type == "disk" || type == "nic" ? key : "type " + type;
    }
  }
  if (type == "disk") {
    return std::string(device.value("path", "") == "/" ? "" : "a disk other than the root disk");
  }
  if (name != "eth0") {
    return std::string("a network device other than eth0");
  }
  for (const char* key : kNicConnection) {
    if (!device.contains(key)) {
      continue;
    }
    const std::string wanted = device[key].get<std::string>();
    if (!rules.profile_nic) {
      return fmt::format("{} {}", key, wanted);
    }
    TRY_ASSIGN(const std::string profile, rules.profile_nic(key));
    if (profile != wanted) {
      return fmt::format("{} {}, where the default profile has {}", key, wanted,
                         profile.empty() ? "none" : profile);
    }
  }
  return std::string();
}

}  // namespace

Result<std::string> FirstRefusedConfig(std::string_view instance_json, const ImportRules& rules) {
  const json instance = json::parse(instance_json, nullptr, /*allow_exceptions=*/false);
  if (!instance.is_object()) {
    return fail("LXD's listing of the restored container is not a JSON object");
  }
  const json config = instance.value("config", json::object());
  const json devices = instance.value("devices", json::object());
  const json profiles = instance.value("profiles", json::array());
  if (!config.is_object() || !devices.is_object() || !profiles.is_array()) {
    return fail("LXD's listing of the restored container has no configuration to check");
  }
  for (const auto& [key, value] : config.items()) {
    if (!value.is_string()) {
      return fmt::format("{} (not text)", key);
    }
    if (!KeyAllowed(key)) {
      return fmt::format("{}={}", key, value.get<std::string>());
    }
  }
  for (const auto& [name, device] : devices.items()) {
    TRY_ASSIGN(const std::string why, DeviceRefusal(name, device, rules));
    if (!why.empty()) {
      return fmt::format("device {} ({})", name, why);
    }
  }
  for (const json& profile : profiles) {
    if (!profile.is_string() || profile.get<std::string>() != "default") {
      return fmt::format("profile {}", profile.is_string() ? profile.get<std::string>() : "?");
    }
  }
  return std::string();
}

}  // namespace zarn
