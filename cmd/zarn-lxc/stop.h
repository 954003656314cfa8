// The stop command.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddStopCommand(cli::Command& root);

Status runStop(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
