// The tool's own version, as the build names it (the project's version in
// CMake): the one place the `version` command and a backup's manifest read
// it from.
#pragma once

#include <string_view>

namespace zarn {

std::string_view ToolVersion();

}  // namespace zarn
