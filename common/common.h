// Host programs: running a program of the host (through the System seam)
// with the part of its output each caller needs. The other host utilities
// have their own units (host, rules, convert, db); this header brings them
// all for the callers that use several.
#pragma once

#include <string>
#include <vector>

#include "common/host/convert.h"
#include "common/host/db.h"
#include "common/host/host.h"
#include "common/host/rules.h"
#include "common/host/system.h"
#include "common/util/result.h"

namespace zarn {

// Runs a program and returns its standard output exactly as written (also
// when the run failed) with the run's error; standard error is discarded.
struct CommandOutput {
  std::string output;
  Status status;
};
CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args);

// Runs a program; on failure the error text is its standard error, literally
// and whole (empty when it wrote nothing or could not be started).
Status runCommandStderr(const std::string& program, const std::vector<std::string>& args);

// Runs a program with both output streams captured together; on failure the
// error text is that captured output, literally.
Status runCommandCombined(const std::string& program, const std::vector<std::string>& args);

// Runs a program capturing nothing; the process error on failure.
Status runCommandQuiet(const std::string& program, const std::vector<std::string>& args);

}  // namespace zarn
