// Tenants as the e2e tests seed them: simulator entries of containers as
// launch leaves them, DID rules and reloads of the private Kamailio, and the
// transcripts and findings the tests compare.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/host.h"

namespace zarn::testing {

// A suite against the private MariaDB and Kamailio, started once for the
// suite; Kamailio takes reloads at any time.
class WithKamailio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    KamailioServices::Start(&why, {}, /*reload_limit=*/false);
  }
  static void TearDownTestSuite() { KamailioServices::Stop(); }
  void SetUp() override { ZARN_REQUIRE_KAMAILIO_SERVICES(); }
};

// The network device of a tenant as launch leaves it: pinned to `address`,
// filtered, its bridge port isolated.
inline std::string SecuredNic(const std::string& address) {
  return R"({"eth0": {"name": "eth0", "network": "lxdbr0", "type": "nic", "ipv4.address": )" +
         JsonQuote(address) + R"(, "security.mac_filtering": "true",
         "security.ipv4_filtering": "true", "security.port_isolation": "true"}})";
}

// A simulator entry for a tenant container as launch leaves it: its own
// root disk, limits, host name, (unless `settings` is empty) the PBX
// settings, and its network device secured at `pinned` (by default `ip`;
// "": the profile's device, as on a host from before the tool pinned
// devices).
inline std::string TenantContainer(const std::string& state, const std::string& ip,
                                   const std::string& name, const std::string& settings,
                                   const std::string& config = "{}",
                                   const std::optional<std::string>& pinned = std::nullopt) {
  const std::string pin = pinned.value_or(ip);
  const std::string devices = pin.empty() ? "" : R"(, "devices": )" + SecuredNic(pin);
  std::string files = R"("/etc/hostname": {"content": )" + JsonQuote(name + "\n") +
                      R"(, "mode": "0644", "uid": 0, "gid": 0},
                      "/etc/hosts": {"content": )" +
                      JsonQuote("127.0.0.1 localhost\n127.0.1.1 " + name + "\n") +
                      R"(, "mode": "0644", "uid": 0, "gid": 0})";
  if (!settings.empty()) {
    files += ", \"" + kSettings + "\": {\"content\": " + JsonQuote(settings) +
             R"(, "mode": "0644", "uid": 0, "gid": 0})";
  }
  return R"({"state": ")" + state + R"(", "ipv4": [)" + (ip.empty() ? "" : "\"" + ip + "\"") +
         R"(], "config": )" + config +
         R"(, "root": {"pool": "default", "path": "/", "size": "15GiB"},
           "dirs": ["/etc", "/etc/asterisk", "/etc/asterisk/quenta"], "files": {)" +
         files + "}" + devices + "}";
}

// The tenant's device as on a host from before the tool pinned devices:
// the profile's, without any key of the tool's.
inline void Unpin(const LxcSim& lxc, const std::string& name) {
  Json state = lxc.State();
  state["containers"][name].erase("devices");
  lxc.Write(state.dump());
}

inline void ReloadKamailio() {
  for (const auto& method : std::vector<std::vector<std::string>>{{"dispatcher.reload"},
                                                                  {"domain.reload"},
                                                                  {"dialplan.reload"},
                                                                  {"htable.reload", "did"},
                                                                  {"mtree.reload", "did_prefix"}}) {
    Services().Kamcmd(method);
  }
}

inline void AddRule(const std::string& pattern, int did) {
  Services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (1, 1, 2, ?, 0, '', '', ?)",
      {mysql::Param::Text(pattern), mysql::Param::Text(std::to_string(did))});
}

inline std::string Transcript(const std::vector<std::string>& args, const RunOutput& run) {
  std::string text = "$ zarn-lxc";
  for (const auto& arg : args) {
    text += " " + arg;
  }
  return text + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err + "--- status " +
         std::to_string(run.status) + "\n";
}

// The findings of a check in its JSON form, as "tenant service: expected | found" lines.
inline std::vector<std::string> Findings(const RunOutput& run) {
  std::vector<std::string> lines;
  auto list = nlohmann::json::parse(run.out, nullptr, false);
  if (!list.is_array()) {
    return {"not JSON: " + run.out + run.err};
  }
  for (const auto& f : list) {
    lines.push_back(f["tenant"].get<std::string>() + " " + f["service"].get<std::string>() + ": " +
                    f["expected"].get<std::string>() + " | " + f["found"].get<std::string>());
  }
  return lines;
}

// The lines of `text` with all but the first `keep` sorted: calls made
// several at a time come in any order.
inline std::string InOrderThenSorted(const std::string& text, size_t keep) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
  }
  std::sort(lines.begin() + static_cast<long>(std::min(keep, lines.size())), lines.end());
  std::string out;
  for (const auto& line : lines) {
    out += line + "\n";
  }
  return out;
}

// The calls of a run with each stretch of file reads (made several at a
// time) sorted.
inline std::string PullsSorted(const std::string& events) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < events.size(); start = end + 1) {
    end = events.find('\n', start);
    if (end == std::string::npos) {
      end = events.size();
    }
    lines.push_back(events.substr(start, end - start));
  }
  const auto pull = [](const std::string& line) {
    return line.starts_with("/usr/bin/lxc file pull ");
  };
  for (auto it = std::find_if(lines.begin(), lines.end(), pull); it != lines.end();
       it = std::find_if(it, lines.end(), pull)) {
    auto end = std::find_if_not(it, lines.end(), pull);
    std::sort(it, end);
    it = end;
  }
  std::string out;
  for (const auto& line : lines) {
    out += line + "\n";
  }
  return out;
}

}  // namespace zarn::testing
