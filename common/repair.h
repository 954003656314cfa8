// The repairs of what a check found, by the operations the workflows use:
// a tenant registered again in Kamailio (keeping its DID rules), its site
// written and enabled, its PBX settings and host name pushed, Kamailio and
// Apache reloaded. Only running tenants are repaired: a stopped container's
// address is not known. Records of names without a container, and rows and
// rules of dids without a tenant, are removed only when pruning.
#pragma once

#include "common/drift.h"
#include "common/inventory.h"
#include "common/util/result.h"

namespace zarn {

// Prints an "I: " line for each repair (and for each tenant left as it is,
// with the reason). Stops at the first repair that fails, with its error.
Status Repair(const inventory::Snapshot& snapshot, const drift::Report& report, bool prune);

}  // namespace zarn
