// An LXD cluster as the tool sees it through the client: its members, their
// state and free memory, and moving a container between them. On a single
// LXD host there are no members, and nothing here is needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/result.h"

namespace zarn {

struct Member {
  std::string name;
  std::string status;  // as LXD shows it: Online, Offline, Evacuated, ...
  bool online() const { return status == "Online"; }
};

// "lxc cluster list --format json". A host that is not part of a cluster has
// no members (an empty list, not an error). The parser's error says what is
// wrong; ClusterMembers's names the listing ("lxc cluster list: ...").
Result<std::vector<Member>> ClusterMembers();
Result<std::vector<Member>> ParseClusterList(std::string_view json);

// The member's free memory in bytes: its total less what is used, as LXD's
// resources of the member show them ("lxc query /1.0/resources?target=NAME").
Result<uint64_t> MemberFreeMemory(const std::string& member);
Result<uint64_t> ParseMemberFreeMemory(std::string_view json);

// Refuses a member that the cluster does not have, or that is not online,
// naming the members it has.
Status CheckMember(const std::vector<Member>& members, const std::string& member);

// "lxc move NAME --target MEMBER" (the container must be stopped).
Status MoveContainer(const std::string& name, const std::string& member);

}  // namespace zarn
