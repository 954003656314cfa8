// The config command.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddConfigCommand(cli::Command& root);

Status runConfig(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
