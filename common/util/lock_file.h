// An exclusive advisory lock (flock) on a file: held until the object goes
// out of scope, and by the kernel until the process ends, so a run that is
// killed never leaves a lock behind.
#pragma once

#include <chrono>
#include <string>

#include "common/util/fd.h"
#include "common/util/result.h"

namespace zarn {

class LockFile {
 public:
  // An exclusive lock excludes every other; shared ones exclude only an
  // exclusive one.
  enum class Mode { kExclusive, kShared };

  // Opens (creating with mode 0600 when missing) the file at `path` and waits
  // up to `timeout` for its lock. `busy` is set when the wait ran out, as
  // opposed to a failure to open or lock the file.
  static Result<LockFile> Acquire(const std::string& path, std::chrono::milliseconds timeout,
                                  bool* busy = nullptr, Mode mode = Mode::kExclusive);

  // Whether someone holds the lock of the file at `path` right now (another
  // process, or another LockFile of this one); false when there is no such
  // file. The file is never created.
  static Result<bool> IsHeld(const std::string& path);

  LockFile(LockFile&&) noexcept = default;
  LockFile& operator=(LockFile&&) noexcept = default;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  explicit LockFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

// Creates a directory and its parents with `mode` where missing.
Status MakeDirectories(const std::string& path, mode_t mode);

}  // namespace zarn
