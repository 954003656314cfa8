// What a container that a restore brought in from a backup file may carry.
// LXD's import recreates the instance from the export's own configuration,
// so a backup file that was edited could otherwise make the container
// privileged, unconfined, or give it a host path: the restore reads back
// what LXD made of the import (before the container ever starts) and keeps
// it only when every local key and device is one a tenant container of this
// tool has. The profiles' own configuration is the host's and is not judged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/util/result.h"

namespace zarn {

struct ImportRules {
  // A key of the default profile's eth0 as LXD has it ("" when it has none),
  // asked only for the keys that say where a NIC connects (network,
  // nictype, parent): a local eth0 may narrow the profile's but never
  // connect the container elsewhere.
  std::function<Result<std::string>(const std::string& key)> profile_nic;
};

// The first local configuration key, device or profile of `instance_json`
// (one instance of LXD's JSON listing) that `rules` do not allow, as
// "KEY=VALUE", "device NAME (WHAT)" or "profile NAME"; "" when everything
// is allowed. A listing that cannot be read is an error.
Result<std::string> FirstRefusedConfig(std::string_view instance_json, const ImportRules& rules);

}  // namespace zarn
