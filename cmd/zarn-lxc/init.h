// The init command.
#pragma once

#include <string>

#include "cmd/zarn-lxc/resources.h"
#include "common/host/host.h"
#include "common/util/cli.h"

namespace zarn {

void AddInitCommand(cli::Command& root);

Status runInit(const cli::Args& args, const cli::OptionValues& options = {});

// What init does once its options are judged and the tenant is locked: the
// stopped container, its device pinned and filtered in the tenant network.
Status InitTenant(const std::string& image, const std::string& name, const CreationPlan& plan,
                  const std::string& target, const IPv4Network& network);

}  // namespace zarn
