#include "cmd/zarn-lxc/init.h"

#include "cmd/zarn-lxc/args.h"
#include "cmd/zarn-lxc/resources.h"
#include "common/container.h"
#include "common/fronts/fronts.h"
#include "common/host/settings.h"
#include "common/lxd/tenant_nic.h"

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
  return UnderTenantLock({args[1]}, [&]() -> Status {
    TRY_ASSIGN(const IPv4Network network, TenantNetwork());
    return InitTenant(args[0], args[1], plan, target, network);
  });
}

Status InitTenant(const std::string& image, const std::string& name, const CreationPlan& plan,
                  const std::string& target, const IPv4Network& network) {
  TRY(InitContainer(image, name, plan.quota, plan.options, target));
  // Its address and filters are in place before it first starts.
  return tenant_nic::SecureNic(name, network);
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
