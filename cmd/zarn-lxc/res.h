// The res commands: resource limits of a container.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddResCommand(cli::Command& root);

Status runResCfg(const cli::Args& args, const cli::OptionValues& options = {});
Status runResInf(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
