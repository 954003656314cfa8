// The audit line of each command run that may change the host
// (common/host/audit.h): the command tree's run wrapper.
#pragma once

#include "common/util/cli.h"

namespace zarn {

// Wraps every command below `command` that may change the host so that,
// once it has ended, its audit line is sent: its path, the tenants it named
// (the arguments its usage calls <container> or <new name> that are valid
// names) and whose locks it took, the changes noted, and its outcome.
void AuditEachCommand(cli::Command& command);

}  // namespace zarn
