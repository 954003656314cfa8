// The root command and the whole command tree.
#pragma once

#include "common/util/cli.h"

namespace zarn {

cli::Command BuildTree();

}  // namespace zarn
