/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and the path.
 * Replacing a file runs through most of it: AtomicFile::Create settles the target and makes a
 * TempFile in the same directory with the final owner and mode, the caller writes, and Commit
 * syncs, closes and renames. Until Keep is called, the TempFile destructor removes the file, so an
 * early return at any step cleans up.
 */
#include "common/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace zarn {

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
    // The cast matters because tolower is undefined for negative char values.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error{fmt::format("{} {}: {}", op, path, reason)};
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(PathError("write", path, errno));
    }
    // write may take fewer bytes than offered; the rest goes out in the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path, bool follow_links) {
  // O_NOFOLLOW concerns the last part of the path alone; links among the directories are still
  // followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) {
    return std::unexpected(PathError("open", path, errno));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return content;
    } else if (errno != EINTR) {
      return std::unexpected(PathError("read", path, errno));
    }
  }
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return dir && *dir ? dir : "/tmp";
}

std::string RandomDigits() {
  static std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<unsigned> digits(0, 999'999'999);
  // Padded with zeros to a fixed length: 42 gives "000000042".
  return fmt::format("{:09}", digits(engine));
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
  // Starts as EEXIST to let the loop begin. A name already taken leads to another try, while any
  // other error ends the loop at once and is reported.
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 10000 && last_error == EEXIST; ++attempt) {
    std::string path = fmt::format("{}/{}{}", dir, prefix, RandomDigits());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      return TempFile(std::move(path), UniqueFd(fd));
    }
    last_error = errno;
  }
  return std::unexpected(PathError("open", fmt::format("{}/{}*", dir, prefix), last_error));
}

// The source is left with an empty path and keep_ set, so its destructor does not remove the file
// that now belongs here.
TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      fd_(std::move(other.fd_)),
      keep_(std::exchange(other.keep_, true)) {}

TempFile::~TempFile() {
  fd_.reset();
  if (!keep_ && !path_.empty()) {
    ::unlink(path_.c_str());
  }
}

Status TempFile::Chmod(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) {
    return std::unexpected(PathError("chmod", path_, errno));
  }
  return {};
}

Status TempFile::Close() {
  // release() comes first so that the destructor does not close the same descriptor number again,
  // even when close fails.
  if (::close(fd_.release()) != 0) {
    return std::unexpected(PathError("close", path_, errno));
  }
  return {};
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string FollowLinks(std::string path) {
  // The limit ends a cycle of links; the path reached by then is returned.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      break;
    }
    // One byte more than the link's length, so a full buffer shows that the text may have been
    // cut. Some links report size 0, hence PATH_MAX.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
      break;
    }
    target.resize(static_cast<size_t>(n));
    // A relative link counts from its own directory: /d/t pointing to real/t gives /d/real/t.
    if (!target.starts_with('/')) {
      target = DirectoryOf(path) + "/" + target;
    }
    path = std::move(target);
  }
  return path;
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, const Options& options) {
  std::string target = options.follow_links ? FollowLinks(path) : path;
  // Beside the target, because rename cannot cross file systems.
  TRY_ASSIGN(auto temp, TempFile::Create(DirectoryOf(target), "zarn-host*"));
  if (options.mode) {
    TRY(temp.Chmod(*options.mode));
  } else if (struct stat st{}; ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The owner comes before the mode, as a change of owner can clear the set-user-ID and
    // set-group-ID bits.
    if (::fchown(temp.fd(), st.st_uid, st.st_gid) != 0) {
      return std::unexpected(PathError("chown", temp.path(), errno));
    }
    TRY(temp.Chmod(st.st_mode & 07777));
  } else {
    // The umask can be read only by setting it, so it is put back at once. fchmod ignores it, so
    // it is applied by hand: 0666 with 022 gives 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    TRY(temp.Chmod(0666 & ~mask));
  }
  return AtomicFile(std::move(target), std::move(temp));
}

Status AtomicFile::Commit() {
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(temp_.fd()) != 0) {
    return std::unexpected(PathError("sync", temp_.path(), errno));
  }
  TRY(temp_.Close());
  if (::rename(temp_.path().c_str(), target_.c_str()) != 0) {
    return std::unexpected(PathError("rename", temp_.path() + " " + target_, errno));
  }
  // After the rename the temporary name is no longer ours to remove.
  temp_.Keep();
  return {};
}

Status ReplaceFile(const std::string& path, std::string_view content,
                   const AtomicFile::Options& options) {
  TRY_ASSIGN(auto file, AtomicFile::Create(path, options));
  TRY(file.Write(content));
  return file.Commit();
}

Result<TempDir> TempDir::Create(const std::string& dir, std::string_view prefix) {
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 10000 && last_error == EEXIST; ++attempt) {
    std::string path = fmt::format("{}/{}{}", dir, prefix, RandomDigits());
    if (::mkdir(path.c_str(), 0700) == 0) {
      return TempDir(std::move(path));
    }
    last_error = errno;
  }
  return std::unexpected(PathError("mkdir", fmt::format("{}/{}*", dir, prefix), last_error));
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

}  // namespace zarn
