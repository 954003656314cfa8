#include "cmd/zarn-lxc/rename.h"

#include "cmd/zarn-lxc/args.h"

namespace zarn {

Status runRename(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0, 1}));
  return fail("rename: not built yet");
}

void AddRenameCommand(cli::Command& root) {
  root.Add({.use = "rename <container> <new name>",
            .short_help = "Rename container and change the related configuration accordingly.",
            .exact_args = 2,
            .run = runRename});
}

}  // namespace zarn
