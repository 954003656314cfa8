#include "common/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/util/fd.h"

namespace zarn {
namespace {

// Texts of the C library, in the lower-case form these messages use.
std::string LowerFirst(std::string text) {
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string ErrnoText(int err) {
  return LowerFirst(std::strerror(err));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // access with X_OK also succeeds for a directory that may be searched, so the regular-file test
  // is needed too. stat follows symbolic links, so a link to a program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Turns a status from waitpid into text: a program that returns 3 gives "exit status 3", one ended
// by SIGKILL gives "signal: killed".
std::string ExitText(int wait_status) {
  if (WIFEXITED(wait_status)) {
    return fmt::format("exit status {}", WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    const char* name = ::strsignal(WTERMSIG(wait_status));
    std::string text = "signal: " + LowerFirst(name ? name : "unknown signal");
    if (WCOREDUMP(wait_status)) {
      text += " (core dumped)";
    }
    return text;
  }
  return fmt::format("wait status {}", wait_status);
}

// posix_spawn's attribute and file-action objects, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
    // Ignored signals and the blocked mask survive an exec, so the child is given default handling
    // and an empty mask whatever the calling process has set.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  // A copy would destroy the same two C objects a second time.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

constexpr std::string_view kTimedOut = "timed out after ";
constexpr std::string_view kOutputCut = "output cut at ";

enum class Reading { kDone, kLate, kTooMuch };

// Reads what the program writes until it closes its end, until
// `deadline`, or until `limit` bytes (when not zero) have come.
Reading ReadOutput(int fd, std::string& output,
                   std::optional<std::chrono::steady_clock::time_point> deadline, size_t limit) {
  char buffer[65536];
  for (;;) {
    if (limit != 0 && output.size() > limit) {
      output.resize(limit);
      return Reading::kTooMuch;
    }
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Reading::kLate;
      }
      pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno != EINTR) {
        return Reading::kDone;
      }
      if (polled <= 0) {
        continue;
      }
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return Reading::kDone;
    }
  }
}

// Waits for the program to end, or until `deadline`; false when the
// deadline came first.
Result<bool> WaitFor(pid_t pid, int& wait_status,
                     std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &wait_status, deadline ? WNOHANG : 0);
    if (done == pid) {
      return true;
    }
    if (done < 0 && errno != EINTR) {
      return failf("wait: {}", ErrnoText(errno));
    }
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= *deadline) {
        return false;
      }
      ::usleep(20'000);
    }
  }
}

}  // namespace

std::string TimedOutText(std::chrono::seconds time_limit) {
  return fmt::format("{}{} s", kTimedOut, time_limit.count());
}

bool IsTimedOut(const Error& error) {
  return error.message.starts_with(kTimedOut);
}

std::string OutputCutText(size_t output_limit) {
  return fmt::format("{}{} bytes", kOutputCut, output_limit);
}

bool IsOutputCut(const Error& error) {
  return error.message.starts_with(kOutputCut);
}

Result<std::string> LookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return program;
  }
  // Only absolute directories count: an empty or relative entry would mean
  // the working directory, and a root tool must never run a program that
  // happens to lie where it was started. No PATH finds nothing.
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  while (!path.empty()) {
    size_t end = path.find(':');
    std::string_view dir = path.substr(0, end);
    // Drops the entry and its colon, or the whole rest after the last entry, so the loop ends.
    // ":/usr/bin" gives an empty entry, which is skipped, and then "/usr/bin".
    path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
    if (!dir.starts_with('/')) {
      continue;
    }
    std::string candidate = fmt::format("{}/{}", dir, program);
    if (IsExecutableFile(candidate)) {
      return candidate;
    }
  }
  return failf("exec: \"{}\": executable file not found in $PATH", program);
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         Capture capture, const std::string& input, std::chrono::seconds time_limit,
                         size_t output_limit) {
  ProcessResult result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit.count() > 0) {
    deadline = std::chrono::steady_clock::now() + time_limit;
  }
  auto resolved = LookPath(program);
  if (!resolved) {
    result.status = std::unexpected(resolved.error());
    return result;
  }

  SpawnSetup setup;
  UniqueFd read_end;
  UniqueFd write_end;
  if (capture != Capture::kNone) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      result.status = failf("fork/exec {}: {}", *resolved, ErrnoText(errno));
      return result;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  auto* actions = setup.actions();
  ::posix_spawn_file_actions_addopen(actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                     O_RDONLY, 0);
  const bool out_to_pipe = capture == Capture::kStdout || capture == Capture::kCombined;
  const bool err_to_pipe = capture == Capture::kStderr || capture == Capture::kCombined;
  if (out_to_pipe) {
    ::posix_spawn_file_actions_adddup2(actions, write_end.get(), 1);
  } else {
    ::posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_to_pipe) {
    ::posix_spawn_file_actions_adddup2(actions, write_end.get(), 2);
  } else {
    ::posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors the tool holds (database sockets, files) stay with the tool.
  ::posix_spawn_file_actions_addclosefrom_np(actions, 3);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, resolved->c_str(), actions, setup.attr(), argv.data(), environ);
  write_end.reset();
  if (rc != 0) {
    result.status = failf("fork/exec {}: {}", *resolved, ErrnoText(rc));
    return result;
  }

  Reading read = Reading::kDone;
  if (read_end) {
    read = ReadOutput(read_end.get(), result.output, deadline, output_limit);
    read_end.reset();
  }
  int wait_status = 0;
  if (read == Reading::kTooMuch) {
    ::kill(pid, SIGKILL);
    (void)WaitFor(pid, wait_status, std::nullopt);
    result.status = fail(OutputCutText(output_limit));
    return result;
  }
  bool in_time = read == Reading::kDone;
  if (in_time) {
    auto ended = WaitFor(pid, wait_status, deadline);
    if (!ended) {
      result.status = std::unexpected(ended.error());
      return result;
    }
    in_time = *ended;
  }
  if (!in_time) {
    ::kill(pid, SIGKILL);
    (void)WaitFor(pid, wait_status, std::nullopt);
    result.status = fail(TimedOutText(time_limit));
    return result;
  }
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    result.status = fail(ExitText(wait_status));
  }
  return result;
}

}  // namespace zarn
