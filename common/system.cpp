/*
 * Decides which System the operations reach. Sys() hands out the one installed last, or the real
 * one while none is; each ScopedSystem remembers its predecessor and puts it back, so nested ones
 * must end in reverse order.
 */
#include "common/system.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace zarn {
namespace {

class Real final : public System {
 public:
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                    Capture capture) override {
    return RunProcess(program, args, capture);
  }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  void Print(std::string_view text) override {
    // Progress is best effort: a closed standard output must not fail the
    // operation that reports it.
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
  }
};

// Not owned: an installed system must outlive its ScopedSystem.
System* current = nullptr;
bool stdin_closed = false;

}  // namespace

void HoldStandardDescriptors() {
  // Goes upward from 0, so that every lower descriptor is taken when open() looks for a free one:
  // with 0 and 1 closed, 0 is filled before 1.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      if (fd == 0) {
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
