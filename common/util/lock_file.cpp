/*
 * Takes flock locks by trying without blocking and sleeping between tries, tells whether one is
 * held by trying for it, and creates directory paths. The lock belongs to the open descriptor, so
 * moving that descriptor into the returned LockFile keeps it held, while an early return gives it
 * up by closing.
 */
#include "common/util/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "common/util/file.h"

namespace zarn {
namespace {

// How often a held lock is tried again: short next to how long runs hold one.
constexpr std::chrono::milliseconds kRetryPause{50};

}  // namespace

Result<LockFile> LockFile::Acquire(const std::string& path, std::chrono::milliseconds timeout,
                                   bool* busy, Mode mode) {
  if (busy) {
    *busy = false;
  }
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return std::unexpected(PathError("open", path, errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd.get(), (mode == Mode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) {
      return LockFile(std::move(fd));
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return std::unexpected(PathError("lock", path, errno));
    }
    // Checked only after a refused try, so a timeout of 0 still makes one attempt; with 120 ms the
    // tries fall at about 0, 50, 100 and 150 ms.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (busy) {
        *busy = true;
      }
      return std::unexpected(PathError("lock", path, EWOULDBLOCK));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

Result<bool> LockFile::IsHeld(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) {
      return false;
    }
    return std::unexpected(PathError("open", path, errno));
  }
  // A shared holder refuses LOCK_EX as well, so it too counts as held.
  for (;;) {
    // Taken for a moment and given back when `fd` closes.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return false;
    }
    if (errno == EWOULDBLOCK) {
      return true;
    }
    if (errno != EINTR) {
      return std::unexpected(PathError("lock", path, errno));
    }
  }
}

Status MakeDirectories(const std::string& path, mode_t mode) {
  // Starting at 1 skips the empty prefix before a leading slash: "/a/b" makes "/a" at end 2 and
  // "/a/b" at end 4.
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end != path.size() && path[end] != '/') {
      continue;
    }
    const std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", prefix, errno));
    }
  }
  return {};
}

}  // namespace zarn
