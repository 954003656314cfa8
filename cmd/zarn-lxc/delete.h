// The delete command.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddDeleteCommand(cli::Command& root);

Status runDelete(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
