// The commands one front runs on another through ssh (common/fronts/fronts.h):
// "sync" makes the asking front's changes here, "front-state" tells what
// this front's own services hold. Hidden: no operator types them.
#pragma once

#include "common/util/cli.h"

namespace zarn {

void AddFrontCommands(cli::Command& root);

Status runSync(const cli::Args& args, const cli::OptionValues& options = {});
Status runFrontState(const cli::Args& args, const cli::OptionValues& options = {});

// Wraps every command's handler so that what it changed reaches the other
// fronts before the run ends, and a front that did not take it fails the
// run, naming the front, after whatever the command itself reported.
void TellOtherFrontsAfterEachCommand(cli::Command& command);

}  // namespace zarn
