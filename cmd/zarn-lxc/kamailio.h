// The kamailio commands.
#pragma once

#include "common/util/cli.h"

namespace zarn {

// Hooks the kamcfg group into the root command; both handlers can be called without options.
void AddKamcfgCommand(cli::Command& root);

Status runKamailioGen(const cli::Args& args, const cli::OptionValues& options = {});
Status runKamailioDel(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
