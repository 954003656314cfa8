#include "cmd/zarn-lxc/res.h"

#include "cmd/zarn-lxc/args.h"
#include "cmd/zarn-lxc/resources.h"
#include "common/container.h"
#include "common/fronts/fronts.h"
#include "common/host/system.h"
#include "common/lxd/client.h"

namespace zarn {

Status runResCfg(const cli::Args& args, const cli::OptionValues& options) {
  TRY(CheckContainerNames(args, {0}));
  TRY_ASSIGN(auto plan, PlanResources(ResourceOptionsFrom(options)));
  return UnderTenantLock({args[0]},
                         [&] { return ResContainerCfg(args[0], plan.quota, plan.limits); });
}

Status runResInf(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  Sys().Print(fmt::format("Not implemented yet. Use '{} config show {}' instead\n",
                          lxd::ClientName(), args[0]));
  return {};
}

void AddResCommand(cli::Command& root) {
  auto& res = root.Add({.use = "res",
                        .short_help = "Container PBX resources allocation configuration.",
                        .group = true});
  auto& cfg = res.Add({.use = "cfg <container> [flags]",
                       .short_help = "Configure container resources limitation.",
                       .exact_args = 1,
                       .run = runResCfg,
                       .sort_options = false});
  // AddResourceOptions assigns the whole option list of cfg, so an option put there before this
  // call would be lost.
  AddResourceOptions(cfg, "Maximum of allowed CPUs for container. For example: 0.5, 1, 10.4",
                     "Hard disk quota in GiB. For example: 15GiB, 3.5GiB");
  res.Add({.use = "inf <container>",
           .short_help = "Show current container resources limitations.",
           .exact_args = 1,
           .run = runResInf});
}

}  // namespace zarn
