// The launch command: init, start and config in one run.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddLaunchCommand(cli::Command& root);

Status runLaunch(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
