/*
 * Looks one container up in LXD while holding its tenant's lock and hands its address and identity
 * to ConfigContainer.
 */
#include "cmd/zarn-lxc/config.h"

#include "cmd/zarn-lxc/args.h"
#include "common/container.h"
#include "common/fronts/fronts.h"
#include "common/host/settings.h"
#include "common/lxd/listing.h"

namespace zarn {

Status runConfig(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  const std::string& name = args[0];
  return UnderTenantLock({name}, [&]() -> Status {
    TRY_ASSIGN(const IPv4Network network, TenantNetwork());
    auto found = lxd::FindContainer(name, network);
    // Comes before the general refusal below, so that a container outside the tenant network gets
    // the error that says so, even when it is not running.
    if (found && *found) {
      TRY(InsideTheNetwork(**found, network));
    }
    if (!found || !*found || (*found)->state != "RUNNING" || (*found)->address.empty()) {
      return fail("container either doesn't exist or not running or no IP");
    }
    return ConfigContainer(name, (*found)->address, IdentityOf(**found));
  });
}

void AddConfigCommand(cli::Command& root) {
  root.Add({.use = "config <container>",
            .short_help = "Configure container(kamailio, apache, pbx proxy)",
            .exact_args = 1,
            .run = runConfig});
}

}  // namespace zarn
