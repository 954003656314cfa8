#include "cmd/zarn-lxc/delete.h"

#include "cmd/zarn-lxc/args.h"

namespace zarn {

Status runDelete(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0}));
  return fail("delete: not built yet");
}

void AddDeleteCommand(cli::Command& root) {
  root.Add({.use = "delete <container>",
            .aliases = {"del"},
            .short_help = "Stop and delete a container",
            .exact_args = 1,
            .run = runDelete});
}

}  // namespace zarn
