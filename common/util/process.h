// Runs a host program directly (no shell) and waits for it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/result.h"

namespace zarn {

// What to keep of a program's output. Whatever is not kept goes to the null
// device; standard input is the null device unless a file is given for it.
enum class Capture {
  kNone,      // nothing: only success or failure counts
  kStdout,    // standard output
  kStderr,    // standard error
  kCombined,  // standard output and standard error interleaved, as written
};

struct ProcessResult {
  std::string output;  // the captured text, also when the run failed
  // Failure texts: "exit status N", "signal: NAME", or a start failure that
  // names the program.
  Status status;
};

// A program given by a bare name is looked up in PATH; one with a slash is
// used as it is.
// `input`, when not empty, is the path of a file that becomes the program's
// standard input. A program still running after `time_limit` (when it is
// not zero) is killed, and the run fails with TimedOutText(time_limit).
// Of the captured output at most `output_limit` bytes are kept (when it is
// not zero): a program that writes more is killed then (nothing more is
// read), and the run fails with OutputCutText(output_limit).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         Capture capture, const std::string& input = "",
                         std::chrono::seconds time_limit = std::chrono::seconds::zero(),
                         size_t output_limit = 0);

// "output cut at N bytes": the failure of a run that wrote more.
std::string OutputCutText(size_t output_limit);
bool IsOutputCut(const Error& error);

// "timed out after N s": the failure of a run that its time limit ended.
std::string TimedOutText(std::chrono::seconds time_limit);
bool IsTimedOut(const Error& error);

// The PATH lookup alone: the full path of an executable, or an error naming it.
Result<std::string> LookPath(const std::string& program);

}  // namespace zarn
