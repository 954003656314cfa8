#include "cmd/zarn-lxc/pbxcfg.h"

#include "cmd/zarn-lxc/args.h"
#include "common/common.h"
#include "common/fronts/fronts.h"
#include "common/host/settings.h"
#include "common/pbx.h"

namespace zarn {

Status runPbxGen(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  return UnderTenantLock({args[0]}, [&]() -> Status {
    TRY_ASSIGN(auto address, ProxyAddress());
    TRY_ASSIGN(auto fqdn, GetFQDN());
    return PBXProxyCfg("create", args[0], address, fqdn);
  });
}

// The neutral settings need neither the bridge address nor the FQDN.
Status runPbxDel(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  return UnderTenantLock({args[0]}, [&] { return PBXProxyCfg("delete", args[0], "", ""); });
}

void AddPbxcfgCommand(cli::Command& root) {
  auto& group = root.Add(
      {.use = "pbxcfg", .short_help = "Create/delete PBX proxy configuration.", .group = true});
  group.Add({.use = "gen <container>",
             .aliases = {"genenerate"},
             .short_help = "Generates container PBX proxy configuration.",
             .exact_args = 1,
             .run = runPbxGen,
             .usage_on_failure = true});
  group.Add({.use = "del <container>",
             .aliases = {"delete"},
             .short_help = "Deletes container PBX proxy configuration.",
             .exact_args = 1,
             .run = runPbxDel,
             .usage_on_failure = true});
}

}  // namespace zarn
