// Small file-system pieces: error texts that name the path, whole writes and
// reads, temporary files and directories that clean up after themselves.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/util/fd.h"
#include "common/util/result.h"

namespace zarn {

// "OP PATH: reason", e.g. "open /etc/x: permission denied".
Error PathError(std::string_view op, const std::string& path, int err);

// Writes all of data to fd; the error names path.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// The system's temporary directory: $TMPDIR, else "/tmp".
std::string TempDirectory();

// Nine random decimal digits.
std::string RandomDigits();

// A file created exclusively (never through a symlink) with mode 0600 as
// DIR/PREFIX + nine random digits. Removed when the object goes out of scope
// unless Keep() was called.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  Status Write(std::string_view data) { return WriteAll(fd_.get(), data, path_); }
  Status Chmod(mode_t mode);
  // Flushes and closes the descriptor; the file stays until destruction.
  Status Close();
  // The file has been moved into place: do not remove it.
  void Keep() { keep_ = true; }

 private:
  TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
  bool keep_ = false;
};

// A directory created with mode 0700 as DIR/PREFIX + nine random digits,
// removed with everything in it when the object goes out of scope.
class TempDir {
 public:
  static Result<TempDir> Create(const std::string& dir, std::string_view prefix);

  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace zarn
