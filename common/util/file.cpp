#include "common/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace zarn {

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) {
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
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  return dir && *dir ? dir : "/tmp";
}

std::string RandomDigits() {
  static std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<unsigned> digits(0, 999'999'999);
  return fmt::format("{:09}", digits(engine));
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix) {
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
  if (::close(fd_.release()) != 0) {
    return std::unexpected(PathError("close", path_, errno));
  }
  return {};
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
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
}

}  // namespace zarn
