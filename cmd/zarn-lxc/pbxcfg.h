// The pbxcfg commands.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddPbxcfgCommand(cli::Command& root);

// Neither handler reads its options, so a direct caller may leave them out.
Status runPbxGen(const cli::Args& args, const cli::OptionValues& options = {});
Status runPbxDel(const cli::Args& args, const cli::OptionValues& options = {});

}  // namespace zarn
