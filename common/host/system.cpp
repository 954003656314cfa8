/*
 * Gives the rest of the program one replaceable way to run programs, sleep, read the clock and
 * print. Sys() returns the system installed last, or the process-wide real one when none is.
 * ScopedSystem objects form a stack through their saved pointers, so they must end in the reverse
 * order of their making.
 */
#include "common/host/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "common/util/file.h"

namespace zarn {
namespace {

// A job's input goes through a temporary file (mode 0600), removed when the
// program has ended.
ProcessResult RunJob(const Job& job) {
  if (job.input.empty()) {
    return RunProcess(job.program, job.args, job.capture, "", job.time_limit, job.output_limit);
  }
  auto file = TempFile::Create(TempDirectory(), "zarn-host*");
  if (!file) {
    return {"", fail("failed to create a temporary file: " + file.error().message)};
  }
  if (auto written = file->Write(job.input); !written) {
    return {"", std::unexpected(written.error())};
  }
  return RunProcess(job.program, job.args, job.capture, file->path(), job.time_limit,
                    job.output_limit);
}

class Real final : public System {
 public:
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture) override {
    return RunProcess(program, args, capture);
  }
  std::vector<ProcessResult> RunAll(const std::vector<Job>& jobs) override {
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed as long as the vector is not resized.
    std::vector<ProcessResult> results(jobs.size());
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      // `i` is copied because the loop goes on changing it; the references hold because every
      // thread is joined before the return.
      threads.emplace_back([&jobs, &results, i] { results[i] = RunJob(jobs[i]); });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    return results;
  }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  void Print(std::string_view text) override {
    // Progress is best effort: a closed standard output must not fail the
    // operation that reports it.
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
  }
  bool PrintsToTerminal() override { return ::isatty(STDOUT_FILENO) == 1; }
};

System* current = nullptr;
bool stdin_closed = false;

}  // namespace

void HoldStandardDescriptors() {
  // Upwards, so that the lowest free descriptor is the one being checked: with 0 and 2 closed,
  // going down would open 0 while filling 2.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      if (fd == 0) {
        // Noted now, since once the null device is in place descriptor 0 looks open.
        stdin_closed = true;
      }
      // open() takes the lowest free descriptor: this one.
      (void)::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

bool StandardInputWasClosed() {
  return stdin_closed;
}

// The terminal is asked once, here; the lambdas call Sys() each time, so they follow a system
// installed later.
ProgressLine LongWorkProgress() {
  return ProgressLine(
      Sys().PrintsToTerminal(), [](std::string_view line) { Progress(line); },
      [] { return Sys().Now(); });
}

System& RealSystem() {
  static Real real;
  return real;
}

System& Sys() {
  return current ? *current : RealSystem();
}

ScopedSystem::ScopedSystem(System& system) : previous_(current) {
  current = &system;
}
ScopedSystem::~ScopedSystem() {
  current = previous_;
}

}  // namespace zarn
