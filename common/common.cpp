/*
 * Runs host programs through Sys().Run. The four runners differ in which output they capture and
 * in whether a failure carries that output or the process's own error.
 */
#include "common/common.h"

namespace zarn {

CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args) {
  auto run = Sys().Run(program, args, Capture::kStdout);
  return {std::move(run.output), std::move(run.status)};
}

Status runCommandStderr(const std::string& program, const std::vector<std::string>& args) {
  auto run = Sys().Run(program, args, Capture::kStderr);
  if (!run.status) {
    // The captured text replaces the process's error, so the exit status is lost to the caller.
    return fail(std::move(run.output));
  }
  return {};
}

Status runCommandCombined(const std::string& program, const std::vector<std::string>& args) {
  auto run = Sys().Run(program, args, Capture::kCombined);
  if (!run.status) {
    return fail(std::move(run.output));
  }
  return {};
}

Status runCommandQuiet(const std::string& program, const std::vector<std::string>& args) {
  return Sys().Run(program, args, Capture::kNone).status;
}

}  // namespace zarn
