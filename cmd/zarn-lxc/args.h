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

}  // namespace zarn
