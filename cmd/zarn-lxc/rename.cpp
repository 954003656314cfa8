#include "cmd/zarn-lxc/rename.h"

#include "cmd/zarn-lxc/args.h"
#include "common/common.h"
#include "common/fronts/fronts.h"
#include "common/host/db.h"
#include "common/host/settings.h"
#include "common/kamalioFunc.h"
#include "common/lxd/instance.h"
#include "common/tenant/tenant_rename.h"

namespace zarn {
namespace {

// Under the locks of both names.
Status RenameHeld(const std::string& old_name, const std::string& new_name) {
  // What the steps after LXD's rename need is looked up before it, so that
  // a broken settings file, host name or database stops the rename while
  // nothing is renamed yet.
  TRY_ASSIGN(auto proxy, ProxyAddress());
  TRY_ASSIGN(auto fqdn, GetFQDN());
  TRY_ASSIGN(auto db, OpenDB());
  TRY(TenantNameFree(new_name, db, old_name));
  TRY(NoRecordsOf(new_name, fqdn, db));
  TRY(lxd::Rename(old_name, new_name, lxd::Said::kBoth));
  return RenameTenantRecords(old_name, new_name, proxy, fqdn, db);
}

}  // namespace

Status runRename(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0, 1}));
  const std::string& old_name = args[0];
  const std::string& new_name = args[1];
  return UnderTenantLock({old_name, new_name}, [&] { return RenameHeld(old_name, new_name); });
}

void AddRenameCommand(cli::Command& root) {
  root.Add({.use = "rename <container> <new name>",
            .short_help = "Rename container and change the related configuration accordingly.",
            .exact_args = 2,
            .run = runRename});
}

}  // namespace zarn
