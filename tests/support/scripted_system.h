// A System for unit tests: programs answer from a script instead of running,
// pauses take no time, and everything the code does through the seam (runs,
// pauses, progress text) is written to one transcript in order, so a test can
// compare the whole conversation with what it expects.
//
//   ScriptedSystem sys;  // installed until it goes out of scope
//   sys.Answer({"/usr/bin/lxc", "list", ...}, Ok("STOPPED,\n"));
//   sys.Answer({"/usr/bin/lxc", "list", ...}, Ok("RUNNING,\n"), 2);
//   sys.Answer({"/usr/bin/lxc", "list", ...}, Ok("RUNNING,10.0.3.15 (eth0)\n"));
//   ... code under test ...
//   EXPECT_EQ(sys.transcript(), (Lines{"print I: Start container...", ...}));
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/host/system.h"

namespace zarn::testing {

using Lines = std::vector<std::string>;

// A program's answer: its captured output and how it ended.
ProcessResult Ok(std::string output = "");
ProcessResult Exit(int status, std::string output = "");

// Runs may come from several threads at once (the tool reads files of
// several containers in parallel): the transcript and the answers are
// guarded, and handlers run outside the guard, so they must be safe to call
// from any thread.
class ScriptedSystem final : public System {
 public:
  ScriptedSystem();
  ~ScriptedSystem() override;

  // Answers the next `times` runs of exactly this command line (program,
  // then arguments) with `result`. Answers of one command line are used in
  // the order given; the last one repeats for every later run. A run with no
  // answer fails the test and ends with exit status 127.
  void Answer(const Lines& command, ProcessResult result, int times = 1);

  // Every run of `program` is answered by `handler`, given the arguments,
  // instead of by the answers above; it can look at what the run is handed
  // (a file about to be pushed, a directory about to be enabled) at the
  // moment the program would run.
  using Handler = std::function<ProcessResult(const std::vector<std::string>& args)>;
  void OnRun(const std::string& program, Handler handler);
  // The same for a handler that keeps what the run asked to capture, as a
  // stand-in that really runs (an LXD client simulator) must.
  using CaptureHandler =
      std::function<ProcessResult(const std::vector<std::string>& args, Capture capture)>;
  void OnRunCapturing(const std::string& program, CaptureHandler handler);

  // Every pause is handed to `handler` once it is in the transcript: a test
  // can let the clock move on, or act as another process would meanwhile.
  using SleepHandler = std::function<void(std::chrono::milliseconds duration)>;
  void OnSleep(SleepHandler handler) { sleep_handler_ = std::move(handler); }

  // Forgets what happened so far (transcript, printed text, pauses); the
  // answers stay.
  void Forget();

  // Everything in order, one entry per event:
  //   "run(CAPTURE) PROGRAM ARG..."  CAPTURE: none, out, err or both; an
  //                                  argument that is empty or holds a blank
  //                                  is shown in single quotes
  //   "sleep 1000ms"
  //   "print TEXT"                   TEXT without its final newline
  const Lines& transcript() const { return transcript_; }
  // Only the runs, in the transcript's form.
  Lines runs() const;
  // All printed text, exactly as printed.
  const std::string& printed() const { return printed_; }
  int sleeps() const { return sleeps_; }

  void set_now(std::chrono::system_clock::time_point now) { now_ = now; }

  ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture) override;
  // Runs the jobs one after the other, as Run does, each with a transcript
  // entry "input N bytes" after its run when it has input; the inputs are
  // kept in order (inputs()).
  std::vector<ProcessResult> RunAll(const std::vector<Job>& jobs) override;
  const std::vector<std::string>& inputs() const { return inputs_; }
  void Sleep(std::chrono::milliseconds duration) override;
  std::chrono::system_clock::time_point Now() override { return now_; }
  void Print(std::string_view text) override;

 private:
  struct Scripted {
    ProcessResult result;
    int times;
  };
  std::mutex mutex_;
  std::map<Lines, std::deque<Scripted>> answers_;
  std::map<std::string, CaptureHandler> handlers_;
  SleepHandler sleep_handler_;
  Lines transcript_;
  std::vector<std::string> inputs_;
  std::string printed_;
  int sleeps_ = 0;
  std::chrono::system_clock::time_point now_{};
  ScopedSystem installed_;
};

// The transcript's form of one run, for building expected transcripts.
std::string RunLine(Capture capture, const Lines& command);

}  // namespace zarn::testing
