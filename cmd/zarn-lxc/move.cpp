#include "cmd/zarn-lxc/move.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/zarn-lxc/args.h"
#include "common/host/settings.h"
#include "common/host/system.h"
#include "common/lxd/cluster.h"
#include "common/lxd/listing.h"
#include "common/tenant/inventory.h"
#include "common/tenant/move.h"

namespace zarn {
namespace {

Status runMove(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  TRY(CheckMemberName(args[1]));
  // The target is looked up among the cluster's members before the tenant's lock is taken and
  // before the container can be stopped.
  TRY_ASSIGN(const auto members, ClusterMembers());
  TRY(CheckMember(members, args[1]));
  return MoveTenant(args[0], args[1]).status;
}

Status runDrain(const cli::Args& args, const cli::OptionValues& /*options*/) {
  const std::string& member = args[0];
  TRY(CheckMemberName(member));
  TRY_ASSIGN(const auto members, ClusterMembers());
  TRY(CheckMember(members, member));
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  TRY_ASSIGN(const auto containers, lxd::ListContainers(network));
  std::vector<std::string> tenants;
  for (const auto& container : containers) {
    if (container.location == member) {
      tenants.push_back(container.name);
    }
  }
  std::sort(tenants.begin(), tenants.end());
  if (tenants.empty()) {
    Sys().Print(fmt::format("No tenants on {}.\n", member));
    return {};
  }
  size_t moved = 0;
  for (const std::string& name : tenants) {
    auto stopped = [&](const Error& error) {
      return failf("{}: {} (drain stopped: {} moved, {} left on {})", name, error.message, moved,
                   tenants.size() - moved, member);
    };
    // Free memory changes with every tenant moved: asked again each time.
    auto target = RoomiestMember(members, member);
    if (!target) {
      return stopped(target.error());
    }
    MoveResult result;
    {
      QuietSystem quiet(Sys());
      ScopedSystem scope(quiet);
      result = MoveTenant(name, *target);
    }
    // One that moved but failed its check is off the member all the same.
    moved += result.moved ? 1 : 0;
    if (!result.status) {
      return stopped(result.status.error());
    }
    Sys().Print(fmt::format(
        "{}: moved from {} to {}{}\n", name, member, *target,
        result.findings_before == 0 ? "" : "; " + LeftAsTheyWere(result.findings_before)));
  }
  return {};
}

}  // namespace

void AddMoveCommand(cli::Command& root) {
  // runMove reads both arguments by position and relies on exact_args for their number.
  root.Add({.use = "move <container> <member>",
            .short_help = "Move a container to another cluster member and keep its records "
                          "in step",
            .exact_args = 2,
            .run = runMove});
}

void AddDrainCommand(cli::Command& root) {
  // As with move, runDrain reads its argument unchecked and relies on exact_args for it to be
  // there.
  root.Add(
      {.use = "drain <member>",
       .short_help = "Move every container off a cluster member, each to the member with "
                     "the most free memory",
       .long_help =
           "Move every container off a cluster member, each to the member with the most free\n"
           "memory, one at a time with move. Findings a tenant had before its move do not\n"
           "stop the drain; a finding its move brings does.\n"
           "\n"
           "The member stays open to new containers meanwhile: LXD may place a launch or init\n"
           "without --target on it. Give those --target another member until the drain is\n"
           "done, or first keep LXD's scheduler off the member with\n"
           "\"lxc cluster set <member> scheduler.instance manual\" (and\n"
           "\"lxc cluster unset <member> scheduler.instance\" once it takes tenants again).",
       .exact_args = 1,
       .run = runDrain});
}

}  // namespace zarn
