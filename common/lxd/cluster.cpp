/*
 * Asks the client about cluster members and their memory, and turns its JSON into values or
 * errors. Each query has a parser apart from the call, so the parser works on plain text. The
 * queries run the client once for its output and, when that fails, again for its standard error,
 * so that the message can say why. CheckMember works on a list already fetched, and MoveContainer
 * does not call it.
 */
#include "common/lxd/cluster.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "common/common.h"
#include "common/host/host_paths.h"
#include "common/host/system.h"
#include "common/lxd/client.h"
#include "common/util/text.h"

namespace zarn {
namespace {

using Json = nlohmann::json;

// Whether the server says it is clustered ("lxc query /1.0/cluster").
bool Clustered(const std::string& json) {
  // Anything but a plain `"enabled": false` counts as clustered, an unreadable answer or a missing
  // key included. The caller then reports the failed listing instead of taking the host for a
  // single one.
  Json cluster = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  auto enabled = cluster.is_object() ? cluster.find("enabled") : cluster.end();
  return !cluster.is_object() || enabled == cluster.end() || !enabled->is_boolean() ||
         enabled->get<bool>();
}

}  // namespace

Result<std::vector<Member>> ParseClusterList(std::string_view json) {
  Json list = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!list.is_array()) {
    return fail("not a JSON list of members");
  }
  std::vector<Member> members;
  for (const auto& entry : list) {
    auto name = entry.find("server_name");
    auto status = entry.find("status");
    // One bad entry fails the whole list, so a caller does not work with a partial one. A missing
    // status is milder: it becomes "", which online() takes as not online.
    if (!entry.is_object() || name == entry.end() || !name->is_string() ||
        name->get_ref<const std::string&>().empty()) {
      return fail("a member without a name");
    }
    members.push_back({name->get<std::string>(), status != entry.end() && status->is_string()
                                                     ? status->get<std::string>()
                                                     : std::string()});
  }
  return members;
}

Result<std::vector<Member>> ClusterMembers() {
  TRY_ASSIGN(const lxd::ClientProgram client, lxd::Client());
  const std::vector<std::string> args{"cluster", "list", "--format", "json"};
  auto run = runCommand(client.path, args);
  if (run.status) {
    return lxd::Named("cluster list", ParseClusterList(run.output));
  }
  // A server that is not clustered refuses the listing; it says so plainly
  // in its cluster record.
  auto cluster = runCommand(client.path, {"query", "/1.0/cluster"});
  // Both must hold for the empty list: the query succeeded and its record says not clustered.
  // Otherwise the listing's failure stands.
  if (cluster.status && !Clustered(cluster.output)) {
    return std::vector<Member>{};
  }
  // The first run's error lacks the client's own words, so the listing is run again for them.
  // Should it succeed this time, the first error is reported, and its result is not used.
  auto again = runCommandStderr(client.path, args);
  return failf("{} cluster list: {}", client.name,
               TrimSpace(again ? run.status.error().message : again.error().message));
}

Result<uint64_t> ParseMemberFreeMemory(std::string_view json) {
  Json resources = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  auto memory = resources.is_object() ? resources.find("memory") : resources.end();
  if (memory == resources.end() || !memory->is_object()) {
    return fail("resources: no memory");
  }
  auto total = memory->find("total");
  auto used = memory->find("used");
  // A negative number is parsed as signed and so refused here, as is a number in quotes.
  if (total == memory->end() || used == memory->end() || !total->is_number_unsigned() ||
      !used->is_number_unsigned()) {
    return fail("resources: no memory total and used");
  }
  const uint64_t t = total->get<uint64_t>();
  const uint64_t u = used->get<uint64_t>();
  // The values are unsigned, so 5 less 7 would wrap to a huge amount of free memory; it gives 0
  // instead. 25000000000 less 5000000000 gives 20000000000.
  return t > u ? t - u : 0;
}

Result<uint64_t> MemberFreeMemory(const std::string& member) {
  TRY_ASSIGN(const lxd::ClientProgram client, lxd::Client());
  const std::vector<std::string> args{"query", "/1.0/resources?target=" + member};
  auto run = runCommand(client.path, args);
  if (!run.status) {
    auto again = runCommandStderr(client.path, args);
    return failf("memory of member {}: {}", member,
                 TrimSpace(again ? run.status.error().message : again.error().message));
  }
  auto free = ParseMemberFreeMemory(run.output);
  if (!free) {
    return failf("memory of member {}: {}", member, free.error().message);
  }
  return *free;
}

Status CheckMember(const std::vector<Member>& members, const std::string& member) {
  // ClusterMembers gives an empty list for a single host, so this case gets its own message rather
  // than an empty list of members.
  if (members.empty()) {
    return failf("LXD is not a cluster here: there is no member {}", member);
  }
  std::vector<std::string> names;
  for (const auto& one : members) {
    if (one.name == member) {
      if (!one.online()) {
        return failf("member {} is {}", member, one.status.empty() ? "not online" : one.status);
      }
      return {};
    }
    names.push_back(one.name);
  }
  return failf("the cluster has no member {} (members: {})", member, fmt::join(names, ", "));
}

Status MoveContainer(const std::string& name, const std::string& member) {
  TRY_ASSIGN(const lxd::ClientProgram client, lxd::Client());
  return runCommandStderr(client.name, {"move", name, "--target", member});
}

}  // namespace zarn
