// The init command.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddInitCommand(cli::Command& root);

Status runInit(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
