// The rename command.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddRenameCommand(cli::Command& root);

Status runRename(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
