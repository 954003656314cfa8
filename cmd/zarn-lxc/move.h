// Tenants between the members of an LXD cluster: move one, or drain a
// member, keeping the tenants' records in the shared services in step.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/lxd/cluster.h"
#include "common/util/cli.h"

namespace zarn {

struct MoveResult {
  bool moved = false;          // LXD moved the container, whatever came after
  size_t findings_before = 0;  // findings it had before, found again after the move
  Status status;
};
// Moves a tenant to `member` (which must be an online member): checks it,
// stops it if it runs, moves it, starts it again and waits for its address,
// brings its records up to date when the address changed, and checks it
// again. Only a finding the move brought fails it; those the tenant had
// before are shown and left as they were. A failure leaves it whole on one
// member and says which.
MoveResult MoveTenant(const std::string& name, const std::string& member);

// The online member, other than `from`, with the most free memory; the
// first by name among equals.
Result<std::string> RoomiestMember(const std::vector<Member>& members, const std::string& from);

void AddMoveCommand(cli::Command& root);
void AddDrainCommand(cli::Command& root);

}  // namespace zarn
