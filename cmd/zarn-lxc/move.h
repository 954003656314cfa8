// The move and drain commands: tenants between the members of an LXD
// cluster (common/tenant/move.h).
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddMoveCommand(cli::Command& root);
void AddDrainCommand(cli::Command& root);

}  // namespace zarn
