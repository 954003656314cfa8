#include "cmd/zarn-lxc/launch.h"

#include "cmd/zarn-lxc/args.h"
#include "cmd/zarn-lxc/resources.h"
#include "common/container.h"
#include "common/fronts/fronts.h"
#include "common/host/db.h"
#include "common/host/settings.h"
#include "common/kamalioFunc.h"
#include "common/lxd/tenant_nic.h"

namespace zarn {

Status runLaunch(const cli::Args& args, const cli::OptionValues& options) {
  TRY(CheckContainerNames(args, {1}));
  TRY(CheckImage(args[0]));
  const std::string& image = args[0];
  const std::string& name = args[1];
  const std::string target = cli::OptionValue(options, "target");
  if (!target.empty()) {
    TRY(CheckMemberName(target));
  }
  const ResourceOptions given = ResourceOptionsFrom(options);
  TRY(PlanCreation(given));
  // A settings file that cannot be used, or a tenant network that is not
  // there, fails before the container exists.
  TRY_ASSIGN(const Settings settings, HostSettings());
  TRY_ASSIGN(auto plan, PlanTenantCreation(given, settings));
  return UnderTenantLock({name}, [&]() -> Status {
    TRY_ASSIGN(const IPv4Network network, TenantNetwork());
    {
      // Refused before the container exists: Kamailio could not tell it from
      // the tenant whose name differs only in letter case.
      TRY_ASSIGN(auto db, OpenDB());
      TRY(TenantNameFree(name, db));
    }
    TRY(InitContainer(image, name, plan.quota, plan.options, target));
    TRY(tenant_nic::SecureNic(name, network));
    TRY_ASSIGN(auto started, StartListedContainer(name, network));
    return ConfigContainer(name, started.address, IdentityOf(started));
  });
}

void AddLaunchCommand(cli::Command& root) {
  auto& launch = root.Add({.use = "launch <image> <container>",
                           .short_help = "Equivalent for running init + start + config",
                           .exact_args = 2,
                           .run = runLaunch});
  AddResourceOptions(launch, "Maximum of allowed CPUs for container. For example: 0.5, 1, 10",
                     "Hard disk quota in GiB. For example: 15GiB, 3.5GiB");
  launch.options.push_back({"target", kTargetHelp});
}

}  // namespace zarn
