// Host utilities: running host programs, the bridge address, the host's FQDN,
// the container-name and DID-pattern rules, and the disk-quota converter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/system.h"
#include "common/util/result.h"

namespace zarn {

// Runs a program and returns its standard output exactly as written (also
// when the run failed) with the run's error; standard error is discarded.
struct CommandOutput {
  std::string output;
  Status status;
};
CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args);

// Runs a program; on failure the error text is its standard error, literally
// and whole (empty when it wrote nothing or could not be started).
Status runCommandStderr(const std::string& program, const std::vector<std::string>& args);

// Runs a program with both output streams captured together; on failure the
// error text is that captured output, literally.
Status runCommandCombined(const std::string& program, const std::vector<std::string>& args);

// Runs a program capturing nothing; the process error on failure.
Status runCommandQuiet(const std::string& program, const std::vector<std::string>& args);

// The first IPv4 address of a network interface, dotted-decimal.
Result<std::string> IPof(const std::string& interface_name);

// One interface address as the operating system lists it, for FirstIPv4.
struct InterfaceAddress {
  int family = 0;                // AF_INET, AF_INET6, or another kind
  unsigned char bytes[16] = {};  // 4 bytes for AF_INET, 16 for AF_INET6
};
// The first address with an IPv4 form (IPv4, or IPv4-mapped IPv6), or "".
std::string FirstIPv4(const std::vector<InterfaceAddress>& addresses);

// "/bin/hostname -f" with exactly its last byte removed.
Result<std::string> GetFQDN();
// The part of GetFQDN after the run: exactly one byte removed.
Result<std::string> FQDNFromOutput(const std::string& output);

bool ContainerNameVal(std::string_view name);
// A dotted-decimal IPv4 address and nothing else (no blanks, no leading
// zeros, no other notation).
bool IPv4Val(std::string_view address);
bool DIDPatternVal(std::string_view pattern);

// Disk quota as given by the operator to LXD's form ("15GB" -> "15GiB",
// "512MB" -> "0.50GiB").
Result<std::string> ConvertHDQuota(const std::string& quota);

// Shared by the converters: a whole decimal number (optional sign, digits,
// optional fraction and exponent), no blanks; overflow fails.
Result<double> ParseDecimal(std::string_view text);
// Fixed-point text with the given number of fraction digits, correctly
// rounded with exact halves to even.
std::string FormatFixed(double value, int fraction_digits);

// The tool's fixed names.
inline constexpr std::string_view kBridgeInterface = "lxdbr0";

}  // namespace zarn

namespace zarn {
namespace mysql {
class Connection;
}  // namespace mysql

// The Kamailio database: MariaDB's socket /var/run/mysqld/mysqld.sock, user
// root without a password, database kamailio. Connects once to check that the
// server admits us; the client's error otherwise.
Result<mysql::Connection> OpenDB();

}  // namespace zarn
