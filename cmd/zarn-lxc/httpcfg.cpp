#include "cmd/zarn-lxc/httpcfg.h"

#include "cmd/zarn-lxc/args.h"

namespace zarn {

Status runHTTPGen(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0}));
  return fail("gen: not built yet");
}

Status runHTTPDel(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0}));
  return fail("del: not built yet");
}

void AddHttpcfgCommand(cli::Command& root) {
  auto& group =
      root.Add({.use = "httpcfg",
                .short_help = "Create/delete HTTP (Apache) site configuration for a container.",
                .group = true});
  group.Add(
      {.use = "gen <container>  <container IP>",
       .aliases = {"genenerate"},
       .short_help = "Generates Apache site configuration file for the PBX container Web access.",
       .exact_args = 2,
       .run = runHTTPGen,
       .usage_on_failure = true});
  group.Add(
      {.use = "del <container>",
       .aliases = {"delete"},
       .short_help = "Deletes Apache site configuration file for the PBX container Web access.",
       .exact_args = 1,
       .run = runHTTPDel,
       .usage_on_failure = true});
}

}  // namespace zarn
