// The start command.
#pragma once

#include <string>

#include "common/host/host.h"
#include "common/util/cli.h"

namespace zarn {

void AddStartCommand(cli::Command& root);

Status runStart(const cli::Args& args, const cli::OptionValues& options = {});

// What start does once the tenant network is known: the container started
// and its database waited for.
Status StartTenant(const std::string& name, const IPv4Network& network);

}  // namespace zarn
