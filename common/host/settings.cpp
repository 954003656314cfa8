#include "common/host/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include <fmt/ranges.h>

#include "common/host/convert.h"
#include "common/host/host.h"
#include "common/host/host_paths.h"
#include "common/host/rules.h"
#include "common/util/file.h"
#include "common/util/text.h"

namespace zarn {
namespace {

// An interface name as the kernel takes it: 1 to 15 bytes, no "/", no
// blank, not "." or "..".
bool InterfaceName(std::string_view name) {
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

// "HOST" or "HOST:PORT": an IPv4 address or a host name, a port from 1 to
// 65535.
std::optional<DatabaseNode> Node(std::string_view text) {
  DatabaseNode node;
  std::string_view host = text;
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || port.front() == '0' || ec != std::errc() ||
        end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    node.port = static_cast<uint16_t>(value);
  }
  if (!IPv4Val(host) && !MemberNameVal(host)) {
    return std::nullopt;
  }
  node.host = host;
  return node;
}

// A MariaDB user name: 1 to 80 characters, none of them a blank or a
// control character.
bool UserName(std::string_view name) {
  if (name.empty() || name.size() > 80) {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f;
  });
}

bool AbsolutePath(std::string_view path) {
  return path.starts_with('/') && std::none_of(path.begin(), path.end(), [](char c) {
           auto byte = static_cast<unsigned char>(c);
           return byte < ' ' || byte == 0x7f;
         });
}

// A memory limit as --mem takes it: a number of MB, MiB, GB or GiB, at least
// 1 MiB.
bool MemoryLimit(std::string_view value) {
  for (std::string_view unit : {"MiB", "GiB", "MB", "GB"}) {
    if (value.ends_with(unit)) {
      std::string number(value.substr(0, value.size() - unit.size()));
      auto mebibytes = Mebibytes(LxdSize(number + (unit[0] == 'M' ? "MiB" : "GiB")));
      return !number.empty() && ParseDecimal(number) && mebibytes && *mebibytes >= 1 &&
             std::isfinite(*mebibytes);
    }
  }
  return false;
}

// A CPU limit as --cpu takes it: a decimal number of CPUs above 0 and at
// most 1024.
bool CpuLimit(std::string_view value) {
  constexpr double kMost = 1024;
  auto cpus = ParseDecimal(value);
  return cpus && *cpus > 0 && *cpus <= kMost;
}

// A process limit: a whole number from 1 to 4194304 (the kernel's largest
// pid_max).
std::optional<int64_t> ProcessLimit(std::string_view value) {
  constexpr int64_t kMost = 4194304;
  int64_t number = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || value.front() == '0' || ec != std::errc() ||
      end != value.data() + value.size() || number < 1 || number > kMost) {
    return std::nullopt;
  }
  return number;
}

// One key of the file: how its value is taken into the settings; nullopt
// when it is taken, else why not.
struct Key {
  std::string_view name;
  std::function<std::optional<std::string>(std::string_view value, Settings& settings)> take;
};

const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"database_nodes",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         const auto words = Fields(value);
         for (const auto& word : words) {
           auto node = Node(word);
           if (!node) {
             return "is not a list of database nodes: HOST or HOST:PORT, each HOST an IPv4 "
                    "address or a host name";
           }
           if (std::find(s.database_nodes.begin(), s.database_nodes.end(), *node) !=
               s.database_nodes.end()) {
             return "names " + word + " twice";
           }
           s.database_nodes.push_back(*node);
         }
         if (s.database_nodes.empty()) {
           return "names no node";
         }
         return std::nullopt;
       }},
      {"database_password_file",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         if (!AbsolutePath(value)) {
           return "is not an absolute path";
         }
         s.database_password_file = value;
         return std::nullopt;
       }},
      {"database_user",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         if (!UserName(value)) {
           return "is not a database user name: 1 to 80 characters without blanks";
         }
         s.database_user = value;
         return std::nullopt;
       }},
      {"default_cpu",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         if (!CpuLimit(value)) {
           return "is not a number of CPUs as --cpu takes it: above 0, at most 1024";
         }
         s.default_cpu = value;
         return std::nullopt;
       }},
      {"default_mem",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         if (!MemoryLimit(value)) {
           return "is not a memory limit as --mem takes it: a number of MB, MiB, GB or GiB, at "
                  "least 1MiB";
         }
         s.default_mem = value;
         return std::nullopt;
       }},
      {"fronts",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         for (const auto& word : Fields(value)) {
           if (!MemberNameVal(word)) {
             return "is not a list of front names: host names of letters, digits, \"-\" and "
                    "\".\"";
           }
           if (std::find(s.fronts.begin(), s.fronts.end(), word) != s.fronts.end()) {
             return "names " + word + " twice";
           }
           s.fronts.push_back(word);
         }
         if (s.fronts.empty()) {
           return "names no front";
         }
         return std::nullopt;
       }},
      {"kamailio_reload_delta",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         auto delta = Seconds(value);
         if (!delta) {
           return "is not a number of seconds from 0 to 3600";
         }
         s.kamailio_reload_delta = *delta;
         return std::nullopt;
       }},
      {"limits_processes",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         auto limit = ProcessLimit(value);
         if (!limit) {
           return "is not a number of processes from 1 to 4194304";
         }
         s.limits_processes = *limit;
         return std::nullopt;
       }},
      {"proxy_address",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         if (!IPv4Val(value)) {
           return "is not an IPv4 address";
         }
         s.proxy_address = value;
         return std::nullopt;
       }},
      {"proxy_interface",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         if (!InterfaceName(value)) {
           return "is not an interface name: 1 to 15 characters without blanks, \"/\" or \":\"";
         }
         s.proxy_interface = value;
         return std::nullopt;
       }},
      {"storage_pool",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         if (!PoolName(value)) {
           return "is not a storage pool name: letters, digits, \"-\", \"_\" and \".\", not "
                  "beginning with \"-\" or \".\"";
         }
         s.storage_pool = value;
         return std::nullopt;
       }},
  };
  return keys;
}

}  // namespace

std::string DatabaseNode::Name() const {
  return port == 3306 ? host : fmt::format("{}:{}", host, port);
}

Result<Settings> ParseSettings(std::string_view text, std::string_view file) {
  Settings settings;
  std::set<std::string_view> seen;
  size_t number = 0;
  size_t nodes_line = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A comment may follow a value: no value the file takes holds a "#".
    line = TrimSpace(line.substr(0, line.find('#')));
    if (line.empty()) {
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return failf("{}:{}: expected \"key = value\"", file, number);
    }
    const std::string_view key = TrimSpace(line.substr(0, equals));
    const std::string_view value = TrimSpace(line.substr(equals + 1));
    const auto& keys = Keys();
    auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.name == key; });
    if (it == keys.end()) {
      std::vector<std::string_view> names;
      for (const Key& k : keys) {
        names.push_back(k.name);
      }
      return failf("{}:{}: unknown key \"{}\" (known: {})", file, number, key,
                   fmt::join(names, ", "));
    }
    if (!seen.insert(it->name).second) {
      return failf("{}:{}: {} is set twice", file, number, key);
    }
    if (auto why = it->take(value, settings)) {
      return failf("{}:{}: {} {}", file, number, key, *why);
    }
    if (key == "database_nodes") {
      nodes_line = number;
    }
  }
  if (nodes_line != 0 &&
      (settings.database_user.empty() || settings.database_password_file.empty())) {
    return failf("{}:{}: database_nodes needs database_user and database_password_file", file,
                 nodes_line);
  }
  return settings;
}

Result<Settings> HostSettings() {
  static std::optional<Result<Settings>> cached;
  if (cached) {
    return *cached;
  }
  const std::string path = SettingsPath();
  struct stat info {};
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
  TRY_ASSIGN(const Settings settings, HostSettings());
  if (!settings.proxy_address.empty()) {
    return settings.proxy_address;
  }
  return IPof(settings.proxy_interface);
}

Result<IPv4Network> TenantNetwork() {
  TRY_ASSIGN(const Settings settings, HostSettings());
  return NetworkOf(settings.proxy_interface);
}

}  // namespace zarn
