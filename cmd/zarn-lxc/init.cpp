#include "cmd/zarn-lxc/init.h"

#include "cmd/zarn-lxc/args.h"
#include "cmd/zarn-lxc/resources.h"
#include "common/container.h"
#include "common/settings.h"
#include "common/tenant_lock.h"

namespace zarn {

Status runInit(const cli::Args& args, const cli::OptionValues& options) {
  TRY(CheckContainerNames(args, {1}));
  TRY(CheckImage(args[0]));
  const std::string target = cli::OptionValue(options, "target");
  if (!target.empty()) {
    TRY(CheckMemberName(target));
  }
  const ResourceOptions given = ResourceOptionsFrom(options);
  TRY(PlanCreation(given));
  // A settings file that cannot be used fails before the container exists.
  TRY_ASSIGN(const Settings settings, HostSettings());
  TRY_ASSIGN(auto plan, PlanTenantCreation(given, settings));
  TRY_ASSIGN(auto lock, TenantLock::Acquire({args[1]}));
  return InitContainer(args[0], args[1], plan.quota, plan.options, target);
}

void AddInitCommand(cli::Command& root) {
  auto& init = root.Add({.use = "init <image> <container> [flags]",
                         .short_help = "Initialize new container",
                         .exact_args = 2,
                         .run = runInit,
                         .sort_options = false});
  AddResourceOptions(init, "Maximum of allowed CPUs for container. For example: 0.5, 1, 10",
                     "Hard disk quota in GiB. For example: 15GB, 3.5GiB");
  init.options.push_back({"target", kTargetHelp});
}

}  // namespace zarn
