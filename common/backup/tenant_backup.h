// Backing up a tenant into one file and bringing it back, on this host or
// another: LXD's export and import with what the tool knows of the tenant
// (its Kamailio rows and DID rules, its limits, its site). The file's layout
// is backup.h's.
#pragma once

#include <string>

#include "common/backup/backup.h"
#include "common/util/result.h"

namespace zarn {

// The LXD key that marks a container a restore has brought in but not yet
// finished; its value is the backup's token (BackupToken). A restore run
// again with the same file finishes such a container instead of refusing it.
inline constexpr std::string_view kRestoreKey = "user.zarn-lxc.restore";

// Writes the backup of container `name` to `file` ("" for a new file under
// backup::kBackupDirectory named with the tenant and the time) and returns
// the file's path. The container is exported from a copy of a snapshot, so
// that it keeps running; the copy and the snapshot are deleted afterwards
// (common/backup/backup_leftovers.h tells what an interrupted backup leaves). The
// tenant's lock is held while its records are read and the snapshot is
// taken, not through the export: the copy is no tenant's, and what is
// deleted afterwards is found by the tenant container's volatile.uuid,
// whatever a rename or delete did meanwhile. With `verify`, the file is
// read back and its checksums checked before this returns.
Result<std::string> BackupTenant(const std::string& name, const std::string& file, bool verify);

// What identifies one backup: the SHA-256 of its manifest.
std::string BackupToken(const backup::Manifest& manifest);

// Restores the tenant in `file` under `requested` ("" for its recorded name), on
// cluster member `target` ("" where LXD places it). Everything about the
// file is checked before anything changes; a name that LXD lists or the
// database holds is refused then too, unless it is a restore of this file
// that was interrupted, which this finishes. Returns the restored name.
//
// The manifest's rows are outside input: the did a whole number, every
// pattern by the DID-pattern rule, destinations sip: URIs at addresses of
// the tenant network, domains the tenant's name, tenant domain, an address
// of the tenant network or a row an operator added (kept and listed), none
// of them registered to another did; a pattern another tenant routes is
// refused, naming it, unless `numbers`. Each refusal comes before anything
// changes.
//
// The export's own LXD configuration is outside input too: what LXD made of
// the import is read back before the container first starts, and a local
// key, device or profile that a tenant container of this tool does not
// carry (common/backup/imported_config.h) refuses the restore and removes the
// import, unless `trust_config`.
Result<std::string> RestoreTenant(const std::string& file, const std::string& requested,
                                  const std::string& target, bool trust_config = false,
                                  bool numbers = false);

}  // namespace zarn
