// The did commands.
#pragma once

#include "common/util/cli.h"

namespace zarn {

// Hooks the did group into the root command; both handlers can be called without options.
void AddDidCommand(cli::Command& root);

Status runDidExport(const cli::Args& args, const cli::OptionValues& options = {});
Status runDidImport(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
