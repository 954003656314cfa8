#include "cmd/zarn-lxc/kamailio.h"

#include "cmd/zarn-lxc/args.h"
#include "common/common.h"
#include "common/fronts/fronts.h"
#include "common/kamalioFunc.h"

namespace zarn {

// Replaces the tenant's records: the old ones go, new ones are written under
// a newly chosen tenant did, and the tenant's DID routing rules follow it.
Status runKamailioGen(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  TRY(CheckIPv4(args[1]));
  return UnderTenantLock({args[0]}, [&]() -> Status {
    TRY_ASSIGN(auto fqdn, GetFQDN());
    TRY_ASSIGN(auto db, OpenDB());
    return KamailioReplace(args[0], args[1], fqdn, db);
  });
}

Status runKamailioDel(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  return UnderTenantLock({args[0]}, [&]() -> Status {
    TRY_ASSIGN(auto db, OpenDB());
    return KamailioRemove(args[0], db);
  });
}

void AddKamcfgCommand(cli::Command& root) {
  auto& group = root.Add(
      {.use = "kamcfg", .short_help = "Create/delete Kamailio configuration.", .group = true});
  group.Add({.use = "gen <container> <container IP>",
             .aliases = {"genenerate"},
             .short_help = "Generates Kamailio configuration for container.",
             .exact_args = 2,
             .run = runKamailioGen,
             .usage_on_failure = true});
  group.Add({.use = "del <container>",
             .aliases = {"delete"},
             .short_help = "Deletes Kamailio configuration for container.",
             .exact_args = 1,
             .run = runKamailioDel,
             .usage_on_failure = true});
}

}  // namespace zarn
