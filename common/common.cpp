#include "common/common.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <re2/re2.h>

namespace zarn {

CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args) {
  auto run = Sys().Run(program, args, Capture::kStdout);
  return {std::move(run.output), std::move(run.status)};
}

Status runCommandStderr(const std::string& program, const std::vector<std::string>& args) {
  auto run = Sys().Run(program, args, Capture::kStderr);
  if (!run.status) {
    return fail(std::move(run.output));
  }
  return {};
}

Status runCommandCombined(const std::string& program, const std::vector<std::string>& args) {
  auto run = Sys().Run(program, args, Capture::kCombined);
  if (!run.status) {
    return fail(std::move(run.output));
  }
  return {};
}

Status runCommandQuiet(const std::string& program, const std::vector<std::string>& args) {
  return Sys().Run(program, args, Capture::kNone).status;
}

std::string FirstIPv4(const std::vector<InterfaceAddress>& addresses) {
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const auto& address : addresses) {
    const unsigned char* v4 = nullptr;
    if (address.family == AF_INET) {
      v4 = address.bytes;
    } else if (address.family == AF_INET6 &&
               std::memcmp(address.bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      v4 = address.bytes + 12;
    }
    if (v4) {
      return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
    }
  }
  return "";
}

Result<std::string> IPof(const std::string& interface_name) {
  if (::if_nametoindex(interface_name.c_str()) == 0) {
    return failf("route ip+net: no such network interface: {}", interface_name);
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return failf("route ip+net: {}", std::strerror(errno));
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || interface_name != entry->ifa_name) {
      continue;
    }
    InterfaceAddress address;
    address.family = entry->ifa_addr->sa_family;
    if (address.family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(address.bytes, &in->sin_addr, 4);
    } else if (address.family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      std::memcpy(address.bytes, &in6->sin6_addr, 16);
    } else {
      continue;  // link-layer entries are no interface addresses
    }
    addresses.push_back(address);
  }
  std::string ip = FirstIPv4(addresses);
  if (ip.empty()) {
    return failf("no IPv4 configured for {}", interface_name);
  }
  return ip;
}

Result<std::string> FQDNFromOutput(const std::string& output) {
  if (output.empty()) {
    return fail("no FQDN configured for the server");
  }
  return output.substr(0, output.size() - 1);
}

Result<std::string> GetFQDN() {
  auto run = runCommand("/bin/hostname", {"-f"});
  if (!run.status) {
    return std::unexpected(run.status.error());
  }
  return FQDNFromOutput(run.output);
}

namespace {

// Latin-1 keeps the case-insensitive match to the ASCII letters: under UTF-8
// the Kelvin sign and the long s would fold into it.
RE2::Options RuleOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace

bool ContainerNameVal(std::string_view name) {
  static const RE2 rule(R"((?i)^[a-z](?:[a-z0-9\-]{0,62}[a-z0-9])?$)", RuleOptions());
  return RE2::PartialMatch(name, rule);
}

bool IPv4Val(std::string_view address) {
  in_addr parsed{};
  const std::string copy(address);
  return copy.find('\0') == std::string::npos && ::inet_pton(AF_INET, copy.c_str(), &parsed) == 1;
}

bool DIDPatternVal(std::string_view pattern) {
  static const RE2 rule(R"(^[0-9?*,^\]\[-]+$)", RuleOptions());
  return RE2::PartialMatch(pattern, rule);
}

Result<double> ParseDecimal(std::string_view text) {
  // Syntax first: sign, digits with an optional point (at least one digit),
  // optional exponent with at least one digit. Nothing else.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    ++i, ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i, ++digits;
    }
  }
  if (digits == 0) {
    return fail("invalid syntax");
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i, ++exponent_digits;
    }
    if (exponent_digits == 0) {
      return fail("invalid syntax");
    }
  }
  if (i != text.size()) {
    return fail("invalid syntax");
  }
  // strtod in the C locale rounds correctly; ERANGE with a finite result is
  // an underflow, which gives zero (or a subnormal) like any small number.
  std::string copy(text);
  errno = 0;
  double value = std::strtod(copy.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(value)) {
    return fail("value out of range");
  }
  return value;
}

std::string FormatFixed(double value, int fraction_digits) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                 fraction_digits);
  if (ec != std::errc()) {
    return "";
  }
  return std::string(buffer, end);
}

namespace {

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> ConvertHDQuota(const std::string& quota) {
  std::string_view text = quota;
  std::string_view number;
  if (EndsWith(text, "GiB")) {
    return quota;
  }
  if (EndsWith(text, "GB")) {
    return std::string(text.substr(0, text.size() - 2)) + "GiB";
  }
  if (EndsWith(text, "MB")) {
    number = text.substr(0, text.size() - 2);
  } else if (EndsWith(text, "MiB")) {
    number = text.substr(0, text.size() - 3);
  } else {
    return fail("wrong --hd parameter format (unknown suffix)");
  }
  auto value = ParseDecimal(number);
  if (!value) {
    return fail("wrong --hd parameter format");
  }
  return FormatFixed(*value * 0.0009765625, 2) + "GiB";
}

}  // namespace zarn

// ---- Kamailio database ----

#include "common/util/mysql.h"

namespace zarn {

Result<mysql::Connection> OpenDB() {
  auto db = mysql::Connection::Create(
      {.socket = "/var/run/mysqld/mysqld.sock", .user = "root", .database = "kamailio"});
  if (!db) {
    return std::unexpected(db.error());
  }
  TRY(db->Ping());
  return db;
}

}  // namespace zarn
