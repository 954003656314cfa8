// The httpcfg commands.
#pragma once

#include "common/util/cli.h"

namespace zarn {

// Hooks the httpcfg group into the root command; both handlers can be called without options.
void AddHttpcfgCommand(cli::Command& root);

Status runHTTPGen(const cli::Args& args, const cli::OptionValues& options = {});
Status runHTTPDel(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
