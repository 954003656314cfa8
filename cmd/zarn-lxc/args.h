// Checks of positional arguments, made before a handler does anything else.
#pragma once

#include <initializer_list>
#include <string>

#include "common/util/cli.h"

namespace zarn {

// Every argument at the given positions must satisfy the container-name rule.
Status CheckContainerNames(const cli::Args& args, std::initializer_list<size_t> positions);

// An image name goes to the LXD client as one argument; one that begins with
// a dash would be read as an option there.
Status CheckImage(const std::string& image);

// A container address must be a dotted-decimal IPv4 address: it goes into
// the web server's configuration and the SIP routing table.
Status CheckIPv4(const std::string& address);

// A cluster member's name goes to the LXD client as one argument and into a
// query path: it must be one LXD can have.
Status CheckMemberName(const std::string& member);
// The help of init's and launch's --target.
inline constexpr const char* kTargetHelp =
    "Cluster member to create the container on (default: where LXD places it)";

}  // namespace zarn
