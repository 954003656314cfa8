// The comparison of what each service holds (an inventory snapshot) with
// what the tool would have written for every container's current name and
// address and the host's FQDN and bridge address: one finding per
// difference, and a one-word status per tenant. Pure: no I/O.
#pragma once

#include <string>
#include <vector>

#include "common/inventory.h"

namespace zarn::drift {

struct Finding {
  std::string tenant;   // "-" for what belongs to no tenant (the host, a did without names)
  std::string service;  // lxd, database, kamailio, apache, pbx, container, host
  std::string expected;
  std::string found;
  bool operator==(const Finding&) const = default;
};

enum class TenantStatus { kOk, kDrift, kUnconfigured, kOrphan, kUnreachable };
std::string_view StatusWord(TenantStatus status);

struct Tenant {
  std::string name;
  const inventory::Container* container = nullptr;  // nullptr: no container
  std::string did;                                  // "" when it has no domain row
  size_t rules = 0;                                 // DID rules under its did
  std::string site;                                 // enabled, disabled or none
  TenantStatus status = TenantStatus::kOk;
};

struct Report {
  std::vector<Tenant> tenants;    // sorted by name
  std::vector<Finding> findings;  // in tenant order, then the ones of no tenant
};

// Every tenant: each container and each name with a domain row or a site of
// its own. With `named` non-empty, only those tenants (a named container
// without any record is a finding then) and no findings of no tenant.
// The snapshot must outlive the report.
Report Compare(const inventory::Snapshot& snapshot, const std::vector<std::string>& named = {});

}  // namespace zarn::drift
