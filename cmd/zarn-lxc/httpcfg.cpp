#include "cmd/zarn-lxc/httpcfg.h"

#include "cmd/zarn-lxc/args.h"
#include "common/apache.h"
#include "common/fronts/fronts.h"

namespace zarn {

// Neither command reloads the web server: the change goes live with the
// next reload.
Status runHTTPGen(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  TRY(CheckIPv4(args[1]));
  return UnderTenantLock({args[0]}, [&] { return AddContainerVhost(args[0], args[1]); });
}

Status runHTTPDel(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  return UnderTenantLock({args[0]}, [&]() -> Status {
    DeleteContainerVhost(args[0]);
    return {};
  });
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
