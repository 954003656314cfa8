/*
 * Reads the host's settings file and answers from it which interface, storage pool and reload
 * delay apply. ParseSettings goes through the text line by line and stops at the first thing it
 * does not accept, naming the file and line. HostSettings runs it at most once per process and
 * keeps the outcome; ProxyAddress and TenantNetwork build on that and look up the configured
 * interface.
 */
#include "common/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/host.h"
#include "common/host_paths.h"
#include "common/util/file.h"
#include "common/util/text.h"

namespace zarn {
namespace {

// An interface name as the kernel takes it: 1 to 15 bytes, no "/", no
// blank, not "." or "..".
bool InterfaceName(std::string_view name) {
  // The length is checked in bytes. The loop below also refuses ":", control characters and
  // everything outside ASCII.
  if (name.empty() || name.size() > 15 || name == "." || name == "..") {
    return false;
  }
  for (unsigned char c : name) {
    if (c <= ' ' || c == '/' || c == ':' || c >= 0x7f) {
      return false;
    }
  }
  return true;
}

// A storage pool name as LXD takes it, and one that stays a single value in
// the "pool=NAME" word given to the client: letters, digits, "-", "_", ".",
// not beginning with "." or "-".
bool PoolName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '.' || name.front() == '-') {
    return false;
  }
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Seconds as a whole number from 0 to 3600 (Kamailio's reload_delta).
std::optional<std::chrono::seconds> Seconds(std::string_view text) {
  constexpr int kLargest = 3600;
  // At most four digits, so the sum cannot pass 9999 and cannot overflow. Leading zeros count:
  // "0030" is 30, "00030" is refused.
  if (text.empty() || text.size() > 4) {
    return std::nullopt;
  }
  int number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    number = number * 10 + (c - '0');
  }
  if (number > kLargest) {
    return std::nullopt;
  }
  return std::chrono::seconds(number);
}

}  // namespace

Result<Settings> ParseSettings(std::string_view text, std::string_view file) {
  Settings settings;
  bool seen_interface = false;
  bool seen_pool = false;
  bool seen_delta = false;
  size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines are counted as well, so that the number in a message is the line's
    // place in the file.
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its line break; then all that is left is removed, which ends the
    // loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A comment may follow a value: no value the file takes holds a "#".
    line = TrimSpace(line.substr(0, line.find('#')));
    if (line.empty()) {
      continue;
    }
    // The first "=" separates; a further one stays in the value, where each key's own check
    // refuses it. The same checks refuse an empty value.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return failf("{}:{}: expected \"key = value\"", file, number);
    }
    const std::string_view key = TrimSpace(line.substr(0, equals));
    const std::string_view value = TrimSpace(line.substr(equals + 1));
    auto refuse = [&](std::string_view why) {
      return failf("{}:{}: {} {}", file, number, key, why);
    };
    if (key == "proxy_interface") {
      // A flag rather than a comparison with the default, since a file may set the default value
      // itself. A repeated key is refused even with the same value.
      if (seen_interface) {
        return refuse("is set twice");
      }
      if (!InterfaceName(value)) {
        return refuse(
            "is not an interface name: 1 to 15 characters without blanks, \"/\" or \":\"");
      }
      settings.proxy_interface = value;
      seen_interface = true;
    } else if (key == "storage_pool") {
      if (seen_pool) {
        return refuse("is set twice");
      }
      if (!PoolName(value)) {
        return refuse(
            "is not a storage pool name: letters, digits, \"-\", \"_\" and \".\", not beginning "
            "with \"-\" or \".\"");
      }
      settings.storage_pool = value;
      seen_pool = true;
    } else if (key == "kamailio_reload_delta") {
      if (seen_delta) {
        return refuse("is set twice");
      }
      auto delta = Seconds(value);
      if (!delta) {
        return refuse("is not a number of seconds from 0 to 3600");
      }
      settings.kamailio_reload_delta = *delta;
      seen_delta = true;
    } else {
      return failf(
          "{}:{}: unknown key \"{}\" (known: kamailio_reload_delta, proxy_interface, "
          "storage_pool)",
          file, number, key);
    }
  }
  // Keys that the text does not set keep the defaults of Settings, so an empty text is valid.
  return settings;
}

Result<Settings> HostSettings() {
  static std::optional<Result<Settings>> cached;
  // A failure is kept like a success, so a file changed or corrected later is not noticed by a
  // running process.
  if (cached) {
    return *cached;
  }
  const std::string path(kSettingsPath);
  struct stat info {};
  // Only a file that does not exist means defaults. Any other stat error goes on to ReadFile, so
  // that an unreadable file is reported instead of being ignored.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    cached = Settings{};
    return *cached;
  }
  auto text = ReadFile(path);
  if (!text) {
    cached = failf("failed to read the settings file {}: {}", path, text.error().message);
  } else {
    cached = ParseSettings(*text, path);
  }
  return *cached;
}

Result<std::string> ProxyAddress() {
  // An error in any setting ends the call here, even if the interface itself was set properly.
  TRY_ASSIGN(const Settings settings, HostSettings());
  return IPof(settings.proxy_interface);
}

Result<IPv4Network> TenantNetwork() {
  TRY_ASSIGN(const Settings settings, HostSettings());
  // Uses the same interface as ProxyAddress, so the proxy address and the tenant network follow
  // one setting.
  return NetworkOf(settings.proxy_interface);
}

}  // namespace zarn
