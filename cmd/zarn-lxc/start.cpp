#include "cmd/zarn-lxc/start.h"

#include "cmd/zarn-lxc/args.h"

namespace zarn {

Status runStart(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0}));
  return fail("start: not built yet");
}

void AddStartCommand(cli::Command& root) {
  root.Add({.use = "start <container>",
            .short_help = "Run a container",
            .exact_args = 1,
            .run = runStart});
}

}  // namespace zarn
