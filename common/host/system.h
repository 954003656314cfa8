// The one seam where the tool meets the outside world: running programs,
// pausing, the clock and the progress lines. The binary always uses the real
// system; unit tests install a scripted one with ScopedSystem.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/process.h"
#include "common/util/progress.h"

namespace zarn {

// One program of several run at once; `input` is the text its standard
// input reads (none: the null device). One still running after
// `time_limit` (when not zero) is killed and fails with TimedOutText; one
// that writes more than `output_limit` bytes (when not zero) is killed then
// and fails with OutputCutText, its first bytes kept.
struct Job {
  std::string program;
  std::vector<std::string> args;
  Capture capture = Capture::kNone;
  std::string input;
  std::chrono::seconds time_limit = std::chrono::seconds::zero();
  size_t output_limit = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                            Capture capture) = 0;
  // Runs the jobs at the same time and waits for all of them; the results
  // in the jobs' order.
  virtual std::vector<ProcessResult> RunAll(const std::vector<Job>& jobs) = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Writes one progress text to standard output, as it is (the caller adds
  // the newline), and flushes it so that it keeps its place before anything
  // written later on standard error.
  virtual void Print(std::string_view text) = 0;
  // Whether what Print writes reaches a terminal, where someone watches: the
  // progress of long work is shown only there (LongWorkProgress).
  virtual bool PrintsToTerminal() { return false; }
};

// The system the operations use right now.
System& Sys();

// The real one: RunProcess, real pauses, the real clock, standard output.
System& RealSystem();

// Installs another system for the lifetime of this object (tests, and a
// command that runs another one's steps without its progress lines).
class ScopedSystem {
 public:
  explicit ScopedSystem(System& system);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  System* previous_;
};

// The system in use, with progress lines dropped.
class QuietSystem final : public System {
 public:
  explicit QuietSystem(System& inner) : inner_(inner) {}
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture) override {
    return inner_.Run(program, args, capture);
  }
  std::vector<ProcessResult> RunAll(const std::vector<Job>& jobs) override {
    return inner_.RunAll(jobs);
  }
  void Sleep(std::chrono::milliseconds duration) override { inner_.Sleep(duration); }
  std::chrono::system_clock::time_point Now() override { return inner_.Now(); }
  void Print(std::string_view /*text*/) override {}

 private:
  System& inner_;
};

// A standard descriptor (0, 1 or 2) that the tool was started without would
// be taken by the next file or socket it opens, and reads of standard input
// or progress lines would then go to that file or socket. Holds each closed
// one with the null device; called once at start.
void HoldStandardDescriptors();
// True when the tool was started with standard input closed.
bool StandardInputWasClosed();

// Writes a progress line: the text and a newline.
inline void Progress(std::string_view line) {
  std::string text(line);
  text += '\n';
  Sys().Print(text);
}

// The progress of long work through the system in use (its clock and
// Progress): a line at most once a second while standard output is a
// terminal, none otherwise.
ProgressLine LongWorkProgress();

}  // namespace zarn
