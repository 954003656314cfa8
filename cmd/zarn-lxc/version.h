// The version command.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddVersionCommand(cli::Command& root);

}  // namespace zarn
