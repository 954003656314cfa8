// The repairs of what a check found, by the operations the workflows use:
// a tenant's registration pointed at its container's address (its did, its
// DID rules and every row the operator added kept), a rename that stopped
// half-way finished, its site written and enabled, its PBX settings and host
// name pushed, Kamailio and Apache reloaded. Only running tenants are
// repaired, but for a rename's end: a stopped container's address is not
// known. Records of names without a container, and rows and rules of dids
// without a tenant, are removed only when pruning, and only when nothing
// LXD lists has a part in them.
//
// The check's picture only says where to look. Before anything of a tenant
// is changed or removed, the tenant's lock is taken and its state read
// afresh; a repair acts only on a finding that still stands then.
#pragma once

#include "common/tenant/drift.h"
#include "common/tenant/inventory.h"
#include "common/util/result.h"

namespace zarn {

// Prints an "I: " line for each repair (and for each tenant left as it is,
// with the reason). Removals come first, so that what they free (an address
// a running tenant now has) is free for the tenants after them. A tenant
// whose repair fails does not stop the others, nor the reloads at the end;
// the error then has one line per failure, "NAME: what failed".
//
// kDryRun goes the same way, reading afresh what the repair reads (but
// taking no lock) and printing the same lines in the same order, and
// changes nothing: no row, site, container or service is touched, and no
// other front is told anything. Each repair is taken to succeed, so a line
// the real repair prints only after a repair (what a running tenant's
// device keeps) is left out, and so is everything a tenant whose rename
// stopped half-way needs once its rename is finished.
enum class RepairMode { kFix, kDryRun };
Status Repair(const inventory::Snapshot& snapshot, const drift::Report& report, bool prune,
              RepairMode mode = RepairMode::kFix);

}  // namespace zarn
