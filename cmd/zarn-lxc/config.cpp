#include "cmd/zarn-lxc/config.h"

#include "cmd/zarn-lxc/args.h"
#include "common/container.h"
#include "common/tenant_lock.h"

namespace zarn {

Status runConfig(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  const std::string& name = args[0];
  TRY_ASSIGN(auto lock, TenantLock::Acquire({name}));
  auto status = ContStatus(name);
  if (!status || status->state != "RUNNING" || status->address.empty()) {
    return fail("container either doesn't exist or not running or no IP");
  }
  return ConfigContainer(name, status->address);
}

void AddConfigCommand(cli::Command& root) {
  root.Add({.use = "config <container>",
            .short_help = "Configure container(kamailio, apache, pbx proxy)",
            .exact_args = 1,
            .run = runConfig});
}

}  // namespace zarn
