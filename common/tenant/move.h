// Tenants between the members of an LXD cluster: move one, keeping its
// records in the shared services in step, and choose the member that takes
// the tenants of one being drained.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/lxd/cluster.h"
#include "common/util/result.h"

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

// "1 finding it had before the move is left as it was", or "N findings ...".
std::string LeftAsTheyWere(size_t count);

}  // namespace zarn
