/*
 * Decides whether a restored container's configuration is one the tool accepts, and names the
 * first thing that is not. FirstRefusedConfig parses the listing and walks config keys, then
 * devices, then profiles, stopping at the first refusal. Config keys go through KeyAllowed, which
 * compares ID maps with the host ranges in ImportRules; devices go through DeviceRefusal, which
 * may ask the rules about the default profile's eth0. ParseHostIdRanges builds those host ranges
 * and has to run before the check. Nothing is kept between calls.
 */
#include "common/imported_config.h"

#include <algorithm>
#include <array>
#include <charconv>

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
// LXD's own record of the ID maps: allowed when every range lies within
// the host's (see IdMapAllowed).
constexpr std::array kIdMapKeys = {"volatile.idmap.next", "volatile.idmap.current",
                                   "volatile.last_state.idmap"};

// A disk key not listed here is refused. "source", which could name a host path, is absent, so a
// root disk that carries it fails too.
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

// Comparing with a string_view compares the characters; two const char* would be compared as
// pointers.
template <size_t N>
bool Contains(const std::array<const char*, N>& list, std::string_view key) {
  return std::ranges::find(list, key) != list.end();
}

// True when one single range of the wanted kind holds all the IDs; two adjoining ranges are not
// joined. The test subtracts instead of adding first + count, which could wrap around in uint64_t.
// With a range of 10000001 IDs from 100000, a map of 65536 from 100000 passes (0 <= 9934465),
// while one of 20000000 already fails on count <= range.count.
bool Within(const std::vector<HostIdRange>& ranges, bool uid, uint64_t first, uint64_t count) {
  return std::ranges::any_of(ranges, [&](const HostIdRange& range) {
    return range.uid == uid && first >= range.first && count <= range.count &&
           first - range.first <= range.count - count;
  });
}

// An ID map as LXD records it: a JSON list of {"Isuid", "Isgid", "Hostid",
// "Nsid", "Maprange"}; every entry within the host's ranges.
bool IdMapAllowed(const std::string& value, const std::vector<HostIdRange>& ranges) {
  // Without exceptions a syntax error gives a discarded value, which is not an array and so is
  // refused below.
  const json map = json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (!map.is_array()) {
    return false;
  }
  // An empty list passes, as it maps nothing.
  for (const json& entry : map) {
    // Negative and fractional numbers are not "unsigned" to the parser, so they stop here instead
    // of being converted to some other ID by get<uint64_t>().
    if (!entry.is_object() || !entry.contains("Hostid") || !entry.contains("Maprange") ||
        !entry["Hostid"].is_number_unsigned() || !entry["Maprange"].is_number_unsigned()) {
      return false;
    }
    const uint64_t first = entry["Hostid"].get<uint64_t>();
    const uint64_t count = entry["Maprange"].get<uint64_t>();
    const bool is_uid = entry.value("Isuid", false);
    const bool is_gid = entry.value("Isgid", false);
    // An entry may be for users, groups or both, and must fit the ranges of each kind it claims.
    // One that claims neither is refused, as there is no range to hold it against.
    if ((!is_uid && !is_gid) || (is_uid && !Within(ranges, true, first, count)) ||
        (is_gid && !Within(ranges, false, first, count))) {
      return false;
    }
  }
  return true;
}

bool KeyAllowed(const std::string& key, const std::string& value, const ImportRules& rules) {
  // The prefixes end in a dot, so "user.x" matches but "username" does not.
  if (Contains(kAllowedKeys, key) ||
      std::ranges::any_of(kAllowedPrefixes, [&](const char* p) { return key.starts_with(p); })) {
    return true;
  }
  // The ID map keys and the base have to be judged before the general "volatile." rule at the end,
  // which would let them through unread.
  if (Contains(kIdMapKeys, key)) {
    return IdMapAllowed(value, rules.host_ids);
  }
  if (key == "volatile.idmap.base") {
    uint64_t base = 0;
    // The whole value must be a number: for "100000x" the parse succeeds but stops before the end,
    // so the key is refused. The base must lie in both a user and a group range.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), base);
    return error == std::errc{} && end == value.data() + value.size() &&
           Within(rules.host_ids, true, base, 1) && Within(rules.host_ids, false, base, 1);
  }
  // The rest of LXD's volatile state (MAC address, UUID, host-side names,
  // the last power state, templates to apply at the next start) concerns
  // the container alone.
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
    // Tested before the keys are compared, so the connection keys read further down are known to
    // be text.
    if (!value.is_string()) {
      return key + " is not text";
    }
    const bool known =
        (type == "disk" && Contains(kDiskKeys, key)) || (type == "nic" && Contains(kNicKeys, key));
    if (!known) {
      // For a disk or NIC the offending key is the useful answer; for another type it is the type
      // itself, whichever key came first.
      return type == "disk" || type == "nic" ? key : "type " + type;
    }
  }
  if (type == "disk") {
    return std::string(device.value("path", "") == "/" ? "" : "a disk other than the root disk");
  }
  if (name != "eth0") {
    return std::string("a network device other than eth0");
  }
  // A connection key the device leaves out is not judged; one it sets must equal the profile's.
  // With "lxdbr0" in the profile, "uplink" is refused.
  for (const char* key : kNicConnection) {
    if (!device.contains(key)) {
      continue;
    }
    const std::string wanted = device[key].get<std::string>();
    // Without a way to ask the profile there is nothing to compare with, so a connection key is
    // refused outright.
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

// One user's ranges of a subordinate-ID file ("NAME:FIRST:COUNT" lines).
void AddRanges(std::string_view text, bool uid, std::vector<HostIdRange>& ranges) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // The last line may lack its newline: substr with npos as the length takes the rest of the
    // text.
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    // Moved on before the line is judged, so that each "continue" below goes to the next line and
    // the loop ends.
    at = end == std::string_view::npos ? text.size() : end + 1;
    const size_t first_colon = line.find(':');
    const size_t second_colon = line.find(':', first_colon + 1);
    if (first_colon == std::string_view::npos || second_colon == std::string_view::npos) {
      continue;
    }
    const std::string_view user = line.substr(0, first_colon);
    if (user != "root" && user != "_lxd" && user != "lxd") {
      continue;
    }
    HostIdRange range{.uid = uid};
    // In "root:100000:65536" the colons are at 4 and 11, so the first ID is the 6 characters from
    // 5.
    const std::string_view first = line.substr(first_colon + 1, second_colon - first_colon - 1);
    const std::string_view count = line.substr(second_colon + 1);
    auto [first_end, first_error] =
        std::from_chars(first.data(), first.data() + first.size(), range.first);
    auto [count_end, count_error] =
        std::from_chars(count.data(), count.data() + count.size(), range.count);
    // Both numbers must parse to their last character without overflow. A range from 0 is dropped
    // because it would contain the host's root, and an empty one because it holds no ID.
    if (first_error == std::errc{} && count_error == std::errc{} &&
        first_end == first.data() + first.size() && count_end == count.data() + count.size() &&
        range.first > 0 && range.count > 0) {
      ranges.push_back(range);
    }
  }
}

}  // namespace

std::vector<HostIdRange> ParseHostIdRanges(std::string_view subuid, std::string_view subgid) {
  std::vector<HostIdRange> ranges;
  AddRanges(subuid, true, ranges);
  AddRanges(subgid, false, ranges);
  // Without an entry LXD maps onto its own default range.
  for (bool uid : {true, false}) {
    // Users and groups are looked at separately, so one file can give its own range while the
    // other falls back to the default.
    if (std::ranges::none_of(ranges, [&](const HostIdRange& r) { return r.uid == uid; })) {
      ranges.push_back({.uid = uid, .first = 1000000, .count = 1000000000});
    }
  }
  return ranges;
}

// Three outcomes: an error when the listing cannot be judged, "" when all is allowed, otherwise
// the refusal as text. A refusal is a successful Result, so callers must look at the text as well.
Result<std::string> FirstRefusedConfig(std::string_view instance_json, const ImportRules& rules) {
  const json instance = json::parse(instance_json, nullptr, /*allow_exceptions=*/false);
  if (!instance.is_object()) {
    return fail("LXD's listing of the restored container is not a JSON object");
  }
  const json config = instance.value("config", json::object());
  const json devices = instance.value("devices", json::object());
  const json profiles = instance.value("profiles", json::array());
  // A member that is absent was replaced by an empty one above; one of the wrong type, null
  // included, ends here.
  if (!config.is_object() || !devices.is_object() || !profiles.is_array()) {
    return fail("LXD's listing of the restored container has no configuration to check");
  }
  for (const auto& [key, value] : config.items()) {
    if (!value.is_string()) {
      return fmt::format("{} (not text)", key);
    }
    if (!KeyAllowed(key, value.get<std::string>(), rules)) {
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
