// The comparison of what each service holds (an inventory snapshot) with
// what the tool would have written for every container's current name and
// address and the host's FQDN and bridge address: one finding per
// difference, and a one-word status per tenant. Pure: no I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/tenant/inventory.h"

namespace zarn::drift {

// What a finding is of: the service that holds it.
enum class Service { kLxd, kDatabase, kKamailio, kApache, kPbx, kContainer, kFront };
// Every service, in the order above (the metrics of check count by them).
inline constexpr Service kServices[] = {Service::kLxd,    Service::kDatabase, Service::kKamailio,
                                        Service::kApache, Service::kPbx,      Service::kContainer,
                                        Service::kFront};
// The word check prints for a service: lxd, database, kamailio, apache,
// pbx, container, front.
std::string_view ServiceWord(Service service);

struct Finding {
  std::string tenant;  // "-" for what belongs to no tenant (the host, a did without names)
  Service service = Service::kLxd;
  std::string expected;
  std::string found;
  // Of another front's Kamailio or Apache: that front; "" for this front's.
  std::string front;
  // The service as check prints it: its word, with "@FRONT" for another
  // front's ("kamailio@f2").
  std::string ServiceShown() const;
  bool operator==(const Finding&) const = default;
};

// The start of a finding's expected text for a structure Kamailio serves
// DID numbers from (common/kamailio/did_routing.h) that is missing or not the tool's.
inline constexpr std::string_view kDidStructureFinding = "DID routing structure ";

// The start of a finding's expected text for a tenant's network device that
// is not pinned or lacks any of LXD's security keys the tool sets
// (common/lxd/tenant_nic.h).
inline constexpr std::string_view kNicFinding = "network device ";

enum class TenantStatus { kOk, kDrift, kUnconfigured, kOrphan, kUnreachable };
// Every status, in the order above.
inline constexpr TenantStatus kStatuses[] = {TenantStatus::kOk, TenantStatus::kDrift,
                                             TenantStatus::kUnconfigured, TenantStatus::kOrphan,
                                             TenantStatus::kUnreachable};
std::string_view StatusWord(TenantStatus status);

struct Tenant {
  std::string name;
  const lxd::Container* container = nullptr;  // nullptr: no container
  std::string did;                            // "" when it has no domain row
  size_t rules = 0;                           // DID rules under its did
  std::string site;                           // enabled, disabled or none
  TenantStatus status = TenantStatus::kOk;
  // Of an orphan: the container whose address its records name, when that
  // container has no records of its own (this is its name from before a
  // rename that stopped half-way)...
  std::string renamed_to;
  // ...or why its records are not to be removed; both empty: nothing that
  // LXD lists has any part in them.
  std::string keep_reason;
  // Of a container: the orphan whose records are its own under an old name.
  std::string renamed_from;
  // Of a container on a network LXD addresses: what its network device
  // lacks of what the tool sets, and a repair may set now ("ipv4.address"
  // when it is not pinned, and the security keys); the port isolation of a
  // container that is not stopped is not among them.
  std::vector<std::string> nic_missing;
};

// A did that only the tool's own rows could have made, and that no tenant
// owns: what is left of a tenant.
struct UnownedDid {
  std::string did;
  std::string keep_reason;  // empty: none of its rows names anything LXD lists
};

struct Report {
  std::vector<Tenant> tenants;    // sorted by name
  std::vector<Finding> findings;  // in tenant order, then the ones of no tenant
  std::vector<UnownedDid> unowned;
  // Advice, not drift: a tenant's rule whose sample number another
  // tenant's rule wins by the precedence, as Kamailio answers it: expected
  // holds the number, found the did that wins it.
  std::vector<Finding> shadowed;
  // Advice, not drift: the containers with neither a memory limit nor a
  // process limit (LXD's limits.memory, limits.processes), any one of which
  // can take the host's memory or PIDs from Kamailio, Apache and the tool.
  // Only the tenant is set.
  std::vector<Finding> unlimited;
  // Advice, not drift: the tenants that run without their port isolation.
  // Set on a running container, LXD replugs its device, which then has no
  // address until a restart; so it waits for the tenant's next stop and
  // start. Only the tenant is set.
  std::vector<Finding> isolation_pending;
};

// Whether the rows of `did` have the shape of a registration the tool
// writes: its setid attribute names the did, or its dispatcher row is a
// tenant's default destination. Other rows (a carrier's dispatcher set, the
// proxy's own domains) are no tenant's and never findings.
bool TenantShaped(const inventory::Snapshot& snapshot, const std::string& did);

// Every tenant: each container and each name with a domain row or a site of
// its own. With `named` non-empty, only those tenants (a named container
// without any record is a finding then) and no findings of no tenant.
// The snapshot must outlive the report.
Report Compare(const inventory::Snapshot& snapshot, const std::vector<std::string>& named = {});

// The advice of Report::unlimited for these tenants, in their order.
std::vector<Finding> Unlimited(const std::vector<Tenant>& tenants);

}  // namespace zarn::drift
