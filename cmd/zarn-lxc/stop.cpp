/*
 * Stops one container by name, with the result of StopContainer returned unchanged as the outcome
 * of the command.
 */
#include "cmd/zarn-lxc/stop.h"

#include "cmd/zarn-lxc/args.h"
#include "common/container.h"

namespace zarn {

Status runStop(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  return StopContainer(args[0]);
}

void AddStopCommand(cli::Command& root) {
  root.Add({.use = "stop <container>",
            .short_help = "Stop a container",
            .exact_args = 1,
            .run = runStop});
}

}  // namespace zarn
