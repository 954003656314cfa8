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

// The client's name as the settings give it.
std::optional<LxdClient> ClientName(std::string_view word) {
  if (word == "lxc") {
    return LxdClient::kLxc;
  }
  if (word == "incus") {
    return LxdClient::kIncus;
  }
  return std::nullopt;
}

// A front's name, as ssh reaches it.
std::optional<std::string> FrontName(std::string_view word) {
  return MemberNameVal(word) ? std::optional<std::string>(word) : std::nullopt;
}

// How a key's value is taken into the settings: nullopt when it is taken,
// else why not.
using Take = std::function<std::optional<std::string>(std::string_view value, Settings& settings)>;

// A value kept as it is written, once `valid` takes it.
Take Text(bool (*valid)(std::string_view), std::string Settings::*field, std::string_view why) {
  return [=](std::string_view value, Settings& s) -> std::optional<std::string> {
    if (!valid(value)) {
      return std::string(why);
    }
    s.*field = value;
    return std::nullopt;
  };
}

// A value as `parse` reads it.
template <class T>
Take Parsed(std::optional<T> (*parse)(std::string_view), T Settings::*field, std::string_view why) {
  return [=](std::string_view value, Settings& s) -> std::optional<std::string> {
    auto parsed = parse(value);
    if (!parsed) {
      return std::string(why);
    }
    s.*field = *parsed;
    return std::nullopt;
  };
}

// Words, each as `parse` reads it and each once; at least one.
template <class T>
Take List(std::optional<T> (*parse)(std::string_view), std::vector<T> Settings::*field,
          std::string_view why, std::string_view none) {
  return [=](std::string_view value, Settings& s) -> std::optional<std::string> {
    std::vector<T>& list = s.*field;
    for (const auto& word : Fields(value)) {
      auto item = parse(word);
      if (!item) {
        return std::string(why);
      }
      if (std::find(list.begin(), list.end(), *item) != list.end()) {
        return "names " + word + " twice";
      }
      list.push_back(*item);
    }
    if (list.empty()) {
      return std::string(none);
    }
    return std::nullopt;
  };
}

// One key of the file, each with its rule and its message.
struct Key {
  std::string_view name;
  Take take;
};

const std::vector<Key>& Keys() {
  static const std::vector<Key> keys = {
      {"database_nodes",
       List(Node, &Settings::database_nodes,
            "is not a list of database nodes: HOST or HOST:PORT, each HOST an IPv4 address or a "
            "host name",
            "names no node")},
      {"database_password_file",
       Text(AbsolutePath, &Settings::database_password_file, "is not an absolute path")},
      {"database_user", Text(UserName, &Settings::database_user,
                             "is not a database user name: 1 to 80 characters without blanks")},
      {"default_cpu", Text(CpuLimit, &Settings::default_cpu,
                           "is not a number of CPUs as --cpu takes it: above 0, at most 1024")},
      {"default_mem",
       Text(MemoryLimit, &Settings::default_mem,
            "is not a memory limit as --mem takes it: a number of MB, MiB, GB or GiB, at least "
            "1MiB")},
      {"fronts",
       List(FrontName, &Settings::fronts,
            "is not a list of front names: host names of letters, digits, \"-\" and \".\"",
            "names no front")},
      {"kamailio_reload_delta", Parsed(Seconds, &Settings::kamailio_reload_delta,
                                       "is not a number of seconds from 0 to 3600")},
      {"limits_processes", Parsed(ProcessLimit, &Settings::limits_processes,
                                  "is not a number of processes from 1 to 4194304")},
      {"lxd_client",
       [](std::string_view value, Settings& s) -> std::optional<std::string> {
         s.lxd_client = ClientName(value);
         if (!s.lxd_client) {
           return "is not a client the tool runs: lxc (LXD's) or incus (Incus's)";
         }
         return std::nullopt;
       }},
      {"proxy_address", Text(IPv4Val, &Settings::proxy_address, "is not an IPv4 address")},
      {"proxy_interface",
       Text(InterfaceName, &Settings::proxy_interface,
            "is not an interface name: 1 to 15 characters without blanks, \"/\" or \":\"")},
      {"storage_pool",
       Text(PoolName, &Settings::storage_pool,
            "is not a storage pool name: letters, digits, \"-\", \"_\" and \".\", not beginning "
            "with \"-\" or \".\"")},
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
