#include "common/util/version.h"

// The build defines it for this file alone.
#ifndef ZARN_VERSION
#define ZARN_VERSION "unknown"
#endif

namespace zarn {

std::string_view ToolVersion() {
  return ZARN_VERSION;
}

}  // namespace zarn
