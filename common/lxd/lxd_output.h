// What LXD's client prints about a container, read without running
// anything. Pure functions, no I/O.
#pragma once

#include <string>
#include <vector>

#include "common/util/result.h"

namespace zarn {

struct ContainerStatus {
  std::string state;    // "RUNNING", "STOPPED" or another word, as LXD reports it
  std::string address;  // IPv4 address; empty when LXD reports none
};

// Parses what "lxc list -c s4 --format csv" printed for one container.
Result<ContainerStatus> ParseStatusLine(const std::string& output);

}  // namespace zarn
