// The root command and the whole command tree.
#pragma once

#include <memory>

#include "common/util/cli.h"

namespace zarn {

// The whole tree, built in place: its commands never move afterwards.
std::unique_ptr<cli::Command> BuildTree();

}  // namespace zarn
