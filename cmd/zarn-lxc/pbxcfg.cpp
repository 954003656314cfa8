#include "cmd/zarn-lxc/pbxcfg.h"

#include "cmd/zarn-lxc/args.h"

namespace zarn {

Status runPbxGen(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0}));
  return fail("gen: not built yet");
}

Status runPbxDel(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0}));
  return fail("del: not built yet");
}

void AddPbxcfgCommand(cli::Command& root) {
  auto& group = root.Add(
      {.use = "pbxcfg", .short_help = "Create/delete PBX proxy configuration.", .group = true});
  group.Add({.use = "gen <container>",
             .aliases = {"genenerate"},
             .short_help = "Generates container PBX proxy configuration.",
             .exact_args = 1,
             .run = runPbxGen,
             .usage_on_failure = true});
  group.Add({.use = "del <container>",
             .aliases = {"delete"},
             .short_help = "Deletes container PBX proxy configuration.",
             .exact_args = 1,
             .run = runPbxDel,
             .usage_on_failure = true});
}

}  // namespace zarn
