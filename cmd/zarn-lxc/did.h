// The did commands.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddDidCommand(cli::Command& root);

Status runDidExport(const cli::Args& args);
Status runDidImport(const cli::Args& args);

}  // namespace zarn
