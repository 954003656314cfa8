/*
 * Names, marks, finds and deletes the snapshots and container copies that backups make in LXD. A
 * backup takes a name from NewBackupRunName, holds the marker from MarkBackupRun while it works
 * and calls UnmarkBackupRun at its end. A check starts from an inventory already read:
 * FindBackupLeftovers picks the candidates, Abandoned drops those whose marker is held, and
 * FindingOf words the rest. RemoveBackupLeftover relies on none of these earlier answers and
 * repeats the tests under the tenant lock. The run name ties it together, being at once the
 * snapshot's name, the copy's name and the marker's file name.
 */
#include "common/backup/backup_leftovers.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/common.h"
#include "common/fronts/fronts.h"
#include "common/host/db.h"
#include "common/host/host_paths.h"
#include "common/host/settings.h"
#include "common/host/system.h"
#include "common/kamailio/tenant_table.h"
#include "common/kamalioFunc.h"
#include "common/lxd/instance.h"
#include "common/lxd/listing.h"
#include "common/util/file.h"
#include "common/util/text.h"

namespace zarn {
namespace {

constexpr std::string_view kRunPrefix = "zarn-backup-";
// BackupRunNameVal wants exactly this many digits, so RandomDigits has to give nine or a new
// backup's own name would not be recognised.
constexpr size_t kRunDigits = 9;

std::string MarkerDirectory() {
  return RunDirectory() + "/backups";
}

bool Named(const std::vector<std::string>& named, const std::string& name) {
  return std::find(named.begin(), named.end(), name) != named.end();
}

// Says why a leftover stays; not an error.
Status Left(const BackupLeftover& leftover, std::string_view why) {
  Progress(fmt::format("I: {} left as it is: {}", leftover.What(), why));
  return {};
}

}  // namespace

std::string BackupLeftover::What() const {
  return snapshot ? fmt::format("snapshot {}/{}", tenant, run) : "container " + run;
}

bool BackupRunNameVal(std::string_view name) {
  if (!name.starts_with(kRunPrefix)) {
    return false;
  }
  const std::string_view digits = name.substr(kRunPrefix.size());
  // The length is compared first because all_of is true for an empty range; "zarn-backup-" alone
  // would pass otherwise.
  return digits.size() == kRunDigits &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string NewBackupRunName() {
  return std::string(kRunPrefix) + RandomDigits();
}

std::string BackupRunMarkerPath(const std::string& run) {
  return MarkerDirectory() + "/" + run;
}

Result<LockFile> MarkBackupRun(const std::string& run) {
  // The marker is a file in this directory, so the directory has to exist before the lock is
  // taken. The caller owns the returned LockFile, and the run counts as live for as long as it is
  // held.
  TRY(MakeDirectories(MarkerDirectory(), 0700));
  return LockFile::Acquire(BackupRunMarkerPath(run), std::chrono::seconds(5));
}

void UnmarkBackupRun(const std::string& run) {
  ::unlink(BackupRunMarkerPath(run).c_str());
}

std::vector<BackupLeftover> FindBackupLeftovers(const inventory::Snapshot& snapshot,
                                                const std::vector<std::string>& named) {
  // Names known to Kamailio, from domain rows and tenant rows alike; a container with one of them
  // is not offered as a copy below.
  std::set<std::string> registered;
  for (const auto& row : snapshot.domains) {
    registered.insert(row.domain);
  }
  for (const auto& row : snapshot.tenant_rows) {
    registered.insert(row.name);
  }
  // Finds the container that now has this uuid, whatever its name, so a tenant renamed since the
  // backup is still matched. The pointer is into `snapshot` and is not kept past the loop.
  auto tenant_of = [&](const std::string& uuid) -> const lxd::Container* {
    if (uuid.empty()) {
      return nullptr;
    }
    for (const auto& c : snapshot.containers) {
      if (c.uuid == uuid) {
        return &c;
      }
    }
    return nullptr;
  };
  std::vector<BackupLeftover> found;
  for (const auto& c : snapshot.containers) {
    if (c.uuid.empty()) {
      continue;  // nothing to tell it by
    }
    for (const auto& snap : c.snapshots) {
      if (BackupRunNameVal(snap) && (named.empty() || Named(named, c.name))) {
        found.push_back({.tenant = c.name, .tenant_uuid = c.uuid, .run = snap, .snapshot = true});
      }
    }
  }
  for (const auto& c : snapshot.containers) {
    // A copy must point at another container: one whose backup_of is its own uuid is the tenant
    // itself, not a copy of it.
    if (!BackupRunNameVal(c.name) || c.backup_of.empty() || c.backup_of == c.uuid ||
        c.state != "STOPPED" || registered.contains(c.name)) {
      continue;
    }
    const lxd::Container* tenant = tenant_of(c.backup_of);
    const std::string tenant_name = tenant ? tenant->name : "";
    // A copy may be asked for by its tenant's name or its own. Once the tenant is gone, its own
    // name is the one left to ask by.
    if (!named.empty() && !Named(named, tenant_name) && !Named(named, c.name)) {
      continue;
    }
    found.push_back({.tenant = tenant_name, .tenant_uuid = c.backup_of, .run = c.name});
  }
  // Those of no container that LXD still has last, as a check's findings
  // of no tenant come last.
  std::stable_partition(found.begin(), found.end(),
                        [](const BackupLeftover& leftover) { return !leftover.tenant.empty(); });
  return found;
}

std::vector<BackupLeftover> Abandoned(std::vector<BackupLeftover> found) {
  std::erase_if(found, [](const BackupLeftover& leftover) {
    // Drops the entry when the marker is held and also when its state is unknown.
    auto held = LockFile::IsHeld(BackupRunMarkerPath(leftover.run));
    // A marker that cannot be read is taken for a live run: nothing is
    // reported that might still be in use.
    return !held || *held;
  });
  return found;
}

LeftoverFinding FindingOf(const BackupLeftover& leftover) {
  return {.tenant = leftover.tenant.empty() ? "-" : leftover.tenant,
          .service = drift::Service::kLxd,
          .expected = "no " + leftover.What(),
          .found = leftover.What() + " of an interrupted backup" +
                   (leftover.tenant.empty() ? " of a container LXD no longer has" : "")};
}

namespace {

// RemoveBackupLeftover, with the locks taken into `lock`.
Status RemoveUnderLock(std::optional<TenantLock>& lock, const BackupLeftover& leftover) {
  // BackupLeftover is a plain struct that a caller can fill at will, so the name's shape and the
  // uuid are tested before anything is locked or deleted.
  if (!BackupRunNameVal(leftover.run) || leftover.tenant_uuid.empty()) {
    return failf("{}: not the name of a backup's own", leftover.What());
  }
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  // The names to lock: {t1} for a snapshot of t1, {t1, zarn-backup-123456789} for its copy, and
  // the copy's name alone when the tenant is gone.
  std::vector<std::string> names;
  if (!leftover.tenant.empty()) {
    names.push_back(leftover.tenant);
  }
  if (!leftover.snapshot) {
    names.push_back(leftover.run);
  }
  TRY_ASSIGN(auto taken, TenantLock::Acquire(names));
  // The lock moves into the caller's variable, so it is still held when this function returns.
  lock.emplace(std::move(taken));
  // Asked again under the lock, as a run may have started since the search. Unlike in Abandoned, a
  // marker that cannot be read ends this with an error.
  TRY_ASSIGN(const bool running, LockFile::IsHeld(BackupRunMarkerPath(leftover.run)));
  if (running) {
    return Left(leftover, "its backup runs");
  }
  if (leftover.snapshot) {
    TRY_ASSIGN(auto tenant, lxd::FindContainer(leftover.tenant, network));
    // The uuid tells the tenant from a new container created later under the same name.
    if (!tenant || tenant->uuid != leftover.tenant_uuid) {
      return Left(leftover, "LXD no longer has that container under that name");
    }
    if (std::find(tenant->snapshots.begin(), tenant->snapshots.end(), leftover.run) ==
        tenant->snapshots.end()) {
      return Left(leftover, "it is gone");
    }
    if (auto deleted = lxd::DeleteSnapshot(leftover.tenant, leftover.run); !deleted) {
      return failf("failed to delete {}: {}", leftover.What(), TrimSpace(deleted.error().message));
    }
  } else {
    TRY_ASSIGN(auto copy, lxd::FindContainer(leftover.run, network));
    if (!copy || copy->backup_of != leftover.tenant_uuid || copy->uuid == copy->backup_of) {
      return Left(leftover, "it is gone");
    }
    if (copy->state != "STOPPED") {
      return Left(leftover, "it runs");
    }
    // The database is read afresh too: a did or a tenant row under the copy's name means that it
    // has been put to use since.
    TRY_ASSIGN(auto db, OpenDB());
    TRY_ASSIGN(auto records, ReadTenantRecords(leftover.run, db));
    TRY_ASSIGN(auto row, tenants::ByName(leftover.run, db));
    if (!records.did.empty() || row) {
      return Left(leftover, "Kamailio's database registers that name");
    }
    if (auto deleted = lxd::Delete(leftover.run); !deleted) {
      return failf("failed to delete {}: {}", leftover.What(), TrimSpace(deleted.error().message));
    }
  }
  Progress(fmt::format("I: removed {}, left by an interrupted backup", leftover.What()));
  return {};
}

}  // namespace

Status RemoveBackupLeftover(const BackupLeftover& leftover) {
  return HoldingLockTakenIn(
      [&](std::optional<TenantLock>& lock) { return RemoveUnderLock(lock, leftover); });
}

}  // namespace zarn
