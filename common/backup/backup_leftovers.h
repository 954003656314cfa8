// What a backup leaves in LXD while it runs, and what an interrupted one
// leaves behind: a snapshot of the tenant container named
// "zarn-backup-DIGITS" and a copy of that snapshot, a container of the same
// name whose kBackupOfKey holds the tenant container's volatile.uuid. The
// backup holds a run marker of that name (a locked file under
// RunDirectory()/backups) from before it takes the snapshot until both are
// gone again; the kernel releases a killed run's marker.
//
// A leftover is known by its exact name, by what LXD says it belongs to (the
// snapshot's container; the uuid the copy was made with, which only LXD's
// configuration holds) and by a marker that no run holds; never by a
// likeness of names. A copy that anything registers (a domain row or a
// tenant row of its name), or that runs, is nobody's leftover.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/tenant/drift.h"
#include "common/tenant/inventory.h"
#include "common/util/lock_file.h"
#include "common/util/result.h"

namespace zarn {

struct BackupLeftover {
  // The tenant container the backup was of, by its name now; "" when LXD
  // no longer has a container of that uuid.
  std::string tenant;
  std::string tenant_uuid;
  std::string run;        // the backup's name, "zarn-backup-DIGITS"
  bool snapshot = false;  // a snapshot of `tenant`; else the copy `run`
  // "snapshot t1/zarn-backup-123456789" or "container zarn-backup-123456789".
  std::string What() const;
  bool operator==(const BackupLeftover&) const = default;
};

// A name of the shape a backup gives its snapshot and its copy.
bool BackupRunNameVal(std::string_view name);
// A fresh one.
std::string NewBackupRunName();

// The marker of a backup named `run`: taken (created) by the backup before
// it makes anything in LXD; removed by the backup once it is done.
std::string BackupRunMarkerPath(const std::string& run);
Result<LockFile> MarkBackupRun(const std::string& run);
void UnmarkBackupRun(const std::string& run);

// What the containers of `snapshot` hold of backups (pure): every snapshot
// and copy of a backup's shape, whether its backup runs or not. With
// `named` non-empty, only those of the named tenants.
std::vector<BackupLeftover> FindBackupLeftovers(const inventory::Snapshot& snapshot,
                                                const std::vector<std::string>& named = {});

// Of `found`, those whose backup no run carries on (no live marker).
std::vector<BackupLeftover> Abandoned(std::vector<BackupLeftover> found);

// The finding a check shows for a leftover.
struct LeftoverFinding {
  std::string tenant;  // "-" when the tenant is gone
  drift::Service service = drift::Service::kLxd;
  std::string expected;
  std::string found;
};
LeftoverFinding FindingOf(const BackupLeftover& leftover);

// Deletes a leftover: under the lock of its tenant (and of the copy's name),
// on what LXD lists afresh: the tenant container of that uuid still has
// the snapshot, or the copy still carries that uuid, is stopped and is
// registered nowhere, and no run holds the marker. Anything else leaves it
// as it is (a success: "I: " says why).
Status RemoveBackupLeftover(const BackupLeftover& leftover);

}  // namespace zarn
