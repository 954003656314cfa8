#include "tests/support/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/util/process.h"

namespace zarn::testing {
namespace {

// Host ends of the veth pairs are named so; nothing else on the host is.
constexpr const char* kPortPrefix = "zarnv";

std::string Output(const ProcessResult& run) {
  return run.status ? run.output : run.output + "[" + run.status.error().message + "]";
}

// Runs ip; "" on success, otherwise the command and what it said.
std::string Ip(const std::vector<std::string>& args) {
  ProcessResult run = RunProcess("ip", args, Capture::kCombined);
  if (run.status) {
    return "";
  }
  std::string command = "ip";
  for (const auto& arg : args) {
    command += " " + arg;
  }
  return command + ": " + Output(run);
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

std::optional<uint32_t> ParseIPv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
    return std::nullopt;
  }
  return ntohl(address.s_addr);
}

std::string FormatIPv4(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                     address & 255);
}

// The address just below the lowest DHCP range, with the bridge's prefix
// length: "10.231.7.1/24" and "10.231.7.100-10.231.7.254" give
// "10.231.7.99/24". "" when there is no range or no usable address below it.
std::string AddressBelowDhcp(const std::string& bridge_cidr, const std::string& dhcp_ranges) {
  size_t slash = bridge_cidr.find('/');
  if (slash == std::string::npos) {
    return "";
  }
  auto bridge = ParseIPv4(bridge_cidr.substr(0, slash));
  int prefix = 0;
  const char* digits = bridge_cidr.data() + slash + 1;
  const char* end = bridge_cidr.data() + bridge_cidr.size();
  // from_chars must consume the whole rest, so "24x" is refused; an empty or overflowing number
  // leaves prefix at 0 and is refused too. A prefix of at least 1 also keeps the mask's shift
  // below 32 bits, where it would be undefined.
  if (!bridge || std::from_chars(digits, end, prefix).ptr != end || prefix < 1 || prefix > 30) {
    return "";
  }
  std::optional<uint32_t> lowest;
  std::istringstream ranges(dhcp_ranges);
  for (std::string range; std::getline(ranges, range, ',');) {
    // A range without '-' is taken whole, and one that does not parse is skipped. The ranges may
    // come in any order, as the lowest start wins.
    auto start = ParseIPv4(range.substr(0, range.find('-')));
    if (start && (!lowest || *start < *lowest)) {
      lowest = start;
    }
  }
  if (!lowest) {
    return "";
  }
  uint32_t mask = ~uint32_t{0} << (32 - prefix);
  uint32_t network = *bridge & mask;
  uint32_t candidate = *lowest - 1;
  if ((candidate & mask) != network || candidate == network || candidate == *bridge) {
    return "";
  }
  return FormatIPv4(candidate) + "/" + std::to_string(prefix);
}

std::string NetworkValue(const std::string& client, const std::string& bridge,
                         const std::string& key) {
  return Trimmed(RunProcess(client, {"network", "get", bridge, key}, Capture::kStdout).output);
}

// Deletes the veth ends that killed earlier runs left on the host (named
// by the process that made them, which is gone); deleting one end of a pair
// deletes the other, wherever it is. A port of a program still at work
// (another checkout's tier) stays.
void RemoveLeftoverPorts() {
  std::istringstream lines(RunProcess("ip", {"-o", "link", "show"}, Capture::kStdout).output);
  for (std::string line; std::getline(lines, line);) {
    // "12: zarnv4711@if11: <BROADCAST,..."
    size_t begin = line.find(": ");
    if (begin == std::string::npos) {
      continue;
    }
    std::string name = line.substr(begin + 2);
    name = name.substr(0, name.find_first_of("@:"));
    if (!name.starts_with(kPortPrefix)) {
      continue;
    }
    const std::string pid = name.substr(std::string_view(kPortPrefix).size());
    const bool numbered = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    if (numbered && (::kill(std::stoi(pid), 0) == 0 || errno == EPERM)) {
      continue;
    }
    Ip({"link", "del", name});
  }
}

}  // namespace

std::string EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return "cannot make a network namespace";
  }
  return Ip({"link", "set", "lo", "up"});
}

BridgedNetwork::~BridgedNetwork() {
  // Needs both descriptors, so it comes before they are closed.
  Leave();
  if (host_ >= 0) {
    ::close(host_);
  }
  if (own_ >= 0) {
    ::close(own_);
  }
}

std::string BridgedNetwork::Enter() {
  if (::geteuid() != 0 || !LookPath("ip")) {
    return "needs root and ip (iproute2)";
  }
  std::string bridge = NetworkValue(client_, bridge_, "ipv4.address");
  std::string ranges = NetworkValue(client_, bridge_, "ipv4.dhcp.ranges");
  std::string cidr = AddressBelowDhcp(bridge, ranges);
  if (cidr.empty()) {
    return "no address of the bridge " + bridge_ + " below its DHCP range (ipv4.address '" +
           bridge + "', ipv4.dhcp.ranges '" + ranges +
           "'; tests/setup/lxd.sh and incus.sh set up both)";
  }
  address_ = cidr.substr(0, cidr.find('/'));
  cidr_ = cidr;
  RemoveLeftoverPorts();

  host_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (host_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
    return "cannot make a network namespace";
  }
  own_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own_ < 0) {
    return "cannot open the new network namespace";
  }
  if (std::string problem = Join(); !problem.empty()) {
    return problem;
  }
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"link", "set", "lo", "up"},
                                             {"addr", "add", cidr, "dev", bridge_},
                                             {"link", "set", bridge_, "up"}}) {
    if (std::string problem = Ip(args); !problem.empty()) {
      return problem;
    }
  }
  return "";
}

// Makes the veth pair from the host's namespace: the host's end a port of
// its bridge, the other end the bridge's namesake in this namespace.
std::string BridgedNetwork::Join() {
  if (::setns(host_, CLONE_NEWNET) != 0) {
    return "cannot return to the host's network namespace";
  }
  port_ = kPortPrefix + std::to_string(::getpid());
  std::string own_path = fmt::format("/proc/{}/fd/{}", ::getpid(), own_);
  std::string problem =
      Ip({"link", "add", port_, "type", "veth", "peer", "name", bridge_, "netns", own_path});
  if (problem.empty()) {
    problem = Ip({"link", "set", port_, "master", bridge_, "up"});
  }
  if (::setns(own_, CLONE_NEWNET) != 0 && problem.empty()) {
    problem = "cannot enter the new network namespace";
  }
  return problem;
}

void BridgedNetwork::Leave() {
  // Makes a call before Enter, or a second call, do nothing.
  if (port_.empty() || host_ < 0 || own_ < 0) {
    return;
  }
  if (::setns(host_, CLONE_NEWNET) == 0) {
    Ip({"link", "del", port_});
    ::setns(own_, CLONE_NEWNET);
  }
  port_.clear();
}

}  // namespace zarn::testing
