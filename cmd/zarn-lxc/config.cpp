#include "cmd/zarn-lxc/config.h"

#include "cmd/zarn-lxc/args.h"

namespace zarn {

Status runConfig(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0}));
  return fail("config: not built yet");
}

void AddConfigCommand(cli::Command& root) {
  root.Add({.use = "config <container>",
            .short_help = "Configure container(kamailio, apache, pbx proxy)",
            .exact_args = 1,
            .run = runConfig});
}

}  // namespace zarn
