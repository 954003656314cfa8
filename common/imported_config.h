// What a container that a restore brought in from a backup file may carry.
// LXD's import recreates the instance from the export's own configuration,
// so a backup file that was edited could otherwise make the container
// privileged, unconfined, or give it a host path: the restore reads back
// what LXD made of the import (before the container ever starts) and keeps
// it only when every local key and device is one a tenant container of this
// tool has. The profiles' own configuration is the host's and is not judged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/result.h"

namespace zarn {

// A range of host IDs that LXD may map a container's IDs onto: the ranges
// /etc/subuid and /etc/subgid give root (and LXD's own user).
struct HostIdRange {
  bool uid = true;  // false: a group range
  uint64_t first = 0;
  uint64_t count = 0;
};

struct ImportRules {
  std::vector<HostIdRange> host_ids;
  // A key of the default profile's eth0 as LXD has it ("" when it has none),
  // asked only for the keys that say where a NIC connects (network,
  // nictype, parent): a local eth0 may narrow the profile's but never
  // connect the container elsewhere.
  std::function<Result<std::string>(const std::string& key)> profile_nic;
};

// The host ID ranges of /etc/subuid and /etc/subgid (the text of each)
// for the users LXD takes them from; LXD's default range (1000000, one
// billion IDs) for a file without such an entry.
std::vector<HostIdRange> ParseHostIdRanges(std::string_view subuid, std::string_view subgid);

// The first local configuration key, device or profile of `instance_json`
// (one instance of LXD's JSON listing) that `rules` do not allow, as
// "KEY=VALUE", "device NAME (WHAT)" or "profile NAME"; "" when everything
// is allowed. A listing that cannot be read is an error.
Result<std::string> FirstRefusedConfig(std::string_view instance_json, const ImportRules& rules);

}  // namespace zarn
