// Small file-system pieces: error texts that name the path, whole writes and
// reads, temporary files and directories that clean up after themselves.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/util/fd.h"
#include "common/util/result.h"

namespace zarn {

// "OP PATH: reason", e.g. "open /etc/x: permission denied".
Error PathError(std::string_view op, const std::string& path, int err);

// Writes all of data to fd; the error names path.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Reads a whole file. With follow_links false a symbolic link at `path`
// fails ("too many levels of symbolic links") instead of being read through.
Result<std::string> ReadFile(const std::string& path, bool follow_links = true);

// The directory part of a path: "." for a bare name, "/" for a file in "/".
std::string DirectoryOf(const std::string& path);

// The file `path` names once symbolic links are followed, also when the last
// link dangles (then the file it would name).
std::string FollowLinks(std::string path);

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

// A file's new content, written whole or not at all: the content goes into
// a temporary file beside the target ("zarn-host*" + nine digits), which
// Commit flushes to disk and renames over the target. A failure or a crash
// leaves the old file or the new one, never a part of either, and the
// temporary file never outlives the object unless it was committed.
//
// With follow_links a symbolic link keeps pointing where it did and the file
// it names is replaced; without, a link at the target is replaced by the new
// file and nothing it names is touched.
class AtomicFile {
 public:
  struct Options {
    // The new file's mode. Without one, an existing target keeps its mode
    // and owner, and a new one gets 0666 less the umask.
    std::optional<mode_t> mode;
    bool follow_links = true;
  };
  static Result<AtomicFile> Create(const std::string& path, const Options& options);

  // The file the content will replace (links followed when asked).
  const std::string& target() const { return target_; }
  // The temporary file's descriptor, for writers that name the target in
  // their own messages.
  int fd() const { return temp_.fd(); }
  Status Write(std::string_view data) { return temp_.Write(data); }
  Status Commit();

 private:
  AtomicFile(std::string target, TempFile temp)
      : target_(std::move(target)), temp_(std::move(temp)) {}
  std::string target_;
  TempFile temp_;
};

// Replaces the file at `path` with `content` through an AtomicFile.
Status ReplaceFile(const std::string& path, std::string_view content,
                   const AtomicFile::Options& options);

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
