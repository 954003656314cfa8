#include "cmd/zarn-lxc/start.h"

#include "cmd/zarn-lxc/args.h"
#include "common/container.h"

namespace zarn {

Status runStart(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  TRY(StartContainer(args[0]));
  return WaitForServiceActivation(args[0], "mariadb", 30);
}

void AddStartCommand(cli::Command& root) {
  root.Add({.use = "start <container>",
            .short_help = "Run a container",
            .exact_args = 1,
            .run = runStart});
}

}  // namespace zarn
