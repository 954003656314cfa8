#include "cmd/zarn-lxc/delete.h"

#include "cmd/zarn-lxc/args.h"
#include "common/apache.h"
#include "common/backup/tenant_backup.h"
#include "common/common.h"
#include "common/container.h"
#include "common/fronts/fronts.h"
#include "common/host/tenant_lock.h"
#include "common/kamalioFunc.h"
#include "common/lxd/instance.h"
#include "common/lxd/listing.h"
#include "common/util/text.h"

namespace zarn {
namespace {

// Once the database is open, every step runs whatever the earlier ones did:
// a half-removed tenant must still be removable by running delete again. A
// name LXD does not know is no failure, so LXD's answers to stop and delete
// are not judged one by one; instead LXD is asked at the end whether the
// container is gone, so that a refusal or an LXD that is down is reported.
// A failed removal of the Kamailio records fails the run too, after the
// other steps: the records stay where they are (or, when only Kamailio's
// reload failed, Kamailio keeps serving them), and `check` names them.
//
// A container that LXD protects from deletion is refused before anything
// changes, and so is one whose protection LXD cannot tell: LXD would refuse
// it only after the tenant had lost its records and been stopped.
//
// With a backup asked for, nothing is removed unless the backup has been
// written and read back whole.
Status DeleteHeld(const std::string& name, const cli::OptionValues& options) {
  TRY_ASSIGN(auto db, OpenDB());
  auto protection = lxd::DeleteProtected(name);
  if (!protection) {
    return failf(
        "could not ask LXD whether container {} is protected from deletion ({}); "
        "nothing deleted",
        name, TrimSpace(protection.error().message));
  }
  if (protection->value_or(false)) {
    return failf("container {} is protected: {} is true; nothing deleted (unset it to delete)",
                 name, lxd::kDeleteProtectionKey);
  }
  const std::string backup_file = cli::OptionValue(options, "backup-file");
  if (options.contains("backup") || !backup_file.empty()) {
    auto written = BackupTenant(name, backup_file, /*verify=*/true);
    if (!written) {
      return failf("no backup written, nothing deleted: {}", written.error().message);
    }
    Progress("I: backup of " + name + " written to " + *written);
  }
  auto unregistered = KamailioRemoveIfRegistered(name, db);
  Progress("I: stopping " + name);
  (void)lxd::ForceStop(name);
  Progress("I: deleting " + name);
  auto deleted = lxd::Delete(name);
  DeleteContainerVhost(name);
  (void)ReloadWebServer();

  auto exists = ContExists(name);
  std::string failures;
  if (!unregistered) {
    failures = fmt::format(
        "the Kamailio records of {} are not removed: {}; check names what is left, check --fix "
        "--prune removes it",
        name, TrimSpace(unregistered.error().message));
  }
  auto also = [&](const std::string& line) {
    return failures.empty() ? line : line + "\n" + failures;
  };
  if (!exists) {
    return fail(
        also(fmt::format("could not ask LXD whether container {} is deleted ({}); run "
                         "delete again",
                         name, TrimSpace(exists.error().message))));
  }
  if (*exists) {
    std::string why = deleted ? "" : std::string(TrimSpace(deleted.error().message));
    return fail(also(fmt::format("container {} is not deleted{}{}; run delete again to finish",
                                 name, why.empty() ? "" : ": ", why)));
  }
  if (!failures.empty()) {
    return fail(failures);
  }
  return {};
}

}  // namespace

// All of it under the tenant's lock.
Status runDelete(const cli::Args& args, const cli::OptionValues& options) {
  TRY(CheckContainerNames(args, {0}));
  const std::string& name = args[0];
  return UnderTenantLock({name}, [&] { return DeleteHeld(name, options); });
}

void AddDeleteCommand(cli::Command& root) {
  root.Add({.use = "delete <container>",
            .aliases = {"del"},
            .short_help = "Stop and delete a container",
            .exact_args = 1,
            .run = runDelete,
            .options = {{"backup",
                         "Write a backup to /var/lib/zarn-lxc/backups first; delete only once it "
                         "is written and verified",
                         true},
                        {"backup-file", "Write the backup to this file (implies --backup)"}}});
}

}  // namespace zarn
