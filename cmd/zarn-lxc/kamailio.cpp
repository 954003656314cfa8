#include "cmd/zarn-lxc/kamailio.h"

#include "cmd/zarn-lxc/args.h"

namespace zarn {

Status runKamailioGen(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0}));
  return fail("gen: not built yet");
}

Status runKamailioDel(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0}));
  return fail("del: not built yet");
}

void AddKamcfgCommand(cli::Command& root) {
  auto& group = root.Add(
      {.use = "kamcfg", .short_help = "Create/delete Kamailio configuration.", .group = true});
  group.Add({.use = "gen <container> <container IP>",
             .aliases = {"genenerate"},
             .short_help = "Generates Kamailio configuration for container.",
             .exact_args = 2,
             .run = runKamailioGen,
             .usage_on_failure = true});
  group.Add({.use = "del <container>",
             .aliases = {"delete"},
             .short_help = "Deletes Kamailio configuration for container.",
             .exact_args = 1,
             .run = runKamailioDel,
             .usage_on_failure = true});
}

}  // namespace zarn
