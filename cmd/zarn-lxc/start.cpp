/*
 * Starts a tenant's container and waits for its database; the name check and the network lookup
 * come first, so that their failure leaves the container untouched.
 */
#include "cmd/zarn-lxc/start.h"

#include "cmd/zarn-lxc/args.h"
#include "common/container.h"
#include "common/host/settings.h"

namespace zarn {

Status StartTenant(const std::string& name, const IPv4Network& network) {
  TRY(StartContainer(name, network));
  // Reached only after a successful start; a failed wait fails the command.
  return WaitForServiceActivation(name, "mariadb", 30);
}

Status runStart(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  return StartTenant(args[0], network);
}

void AddStartCommand(cli::Command& root) {
  root.Add({.use = "start <container>",
            .short_help = "Run a container",
            .exact_args = 1,
            .run = runStart});
}

}  // namespace zarn
