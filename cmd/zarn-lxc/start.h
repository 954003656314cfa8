// The start command.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddStartCommand(cli::Command& root);

Status runStart(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
