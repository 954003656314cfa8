#include "cmd/zarn-lxc/move.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/zarn-lxc/args.h"
#include "cmd/zarn-lxc/check.h"
#include "common/container.h"
#include "common/drift.h"
#include "common/inventory.h"
#include "common/repair.h"
#include "common/settings.h"
#include "common/system.h"
#include "common/util/text.h"

namespace zarn {
namespace {

// Where the container is now, for the message of a failure: its member as
// LXD says it, or `fallback` when LXD cannot say.
std::string WhereNow(const std::string& name, const std::string& fallback,
                     const IPv4Network& network) {
  auto found = inventory::FindContainer(name, network);
  if (found && *found && !(*found)->location.empty()) {
    return (*found)->location;
  }
  return fallback;
}

// The tenant's check after a move; its findings are shown when there are any.
Status CheckMoved(const std::string& name, const std::string& member) {
  Progress("I: Check container...");
  auto snapshot = inventory::Gather();
  if (!snapshot) {
    return failf("container {} is on {}, but it could not be checked: {}", name, member,
                 snapshot.error().message);
  }
  const drift::Report report = drift::Compare(*snapshot, {name});
  if (!report.findings.empty()) {
    if (auto table = RenderFindings(report.findings, report.tenants.size(), "table")) {
      Sys().Print(*table);
    }
    const size_t count = report.findings.size();
    return failf("container {} is on {}, but its check has {} finding{}; see \"zarn-lxc check {}\"",
                 name, member, count, count == 1 ? "" : "s", name);
  }
  Progress(fmt::format("I: Container {} is on {}", name, member));
  return {};
}

// Brings the records of a tenant whose address changed up to date, as
// "check --fix" does.
Status UpdateRecords(const std::string& name) {
  TRY_ASSIGN(auto snapshot, inventory::Gather());
  const drift::Report report = drift::Compare(snapshot, {name});
  if (report.findings.empty()) {
    return {};
  }
  return Repair(snapshot, report, /*prune=*/false);
}

}  // namespace

Status MoveTenant(const std::string& name, const std::string& member) {
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  TRY_ASSIGN(const auto found, inventory::FindContainer(name, network));
  if (!found) {
    return failf("container {} does not exist", name);
  }
  const std::string from = found->location;
  if (from.empty()) {
    return failf("container {} is on no cluster member", name);
  }
  if (from == member) {
    Progress(fmt::format("I: Container {} is on {} already", name, member));
    return CheckMoved(name, member);
  }
  if (found->member_offline || (found->state != "RUNNING" && found->state != "STOPPED")) {
    return failf("container {} is {} on {}: only a running or stopped container is moved", name,
                 found->state, from);
  }
  const bool running = found->state == "RUNNING";
  const std::string old_address = found->address;

  if (running) {
    if (auto stopped = StopContainer(name); !stopped) {
      return failf("failed to stop container {}: {}; it stays on {}", name,
                   TrimSpace(stopped.error().message), WhereNow(name, from, network));
    }
  }
  Progress(fmt::format("I: Move container {} from {} to {}...", name, from, member));
  if (auto moved = MoveContainer(name, member); !moved) {
    // LXD's own "Error: " would stand in the middle of the sentence.
    std::string_view why = TrimSpace(moved.error().message);
    if (why.starts_with("Error: ")) {
      why.remove_prefix(7);
    }
    const std::string at = WhereNow(name, from, network);
    if (running) {
      if (auto started = StartContainer(name, network); !started) {
        return failf("failed to move container {} to {}: {}; it stays on {}, stopped: {}", name,
                     member, why, at, TrimSpace(started.error().message));
      }
    }
    return failf("failed to move container {} to {}: {}; it stays on {}", name, member, why, at);
  }
  if (running) {
    auto address = StartContainer(name, network);
    if (!address) {
      return failf("container {} is on {}, but it did not start again: {}", name, member,
                   TrimSpace(address.error().message));
    }
    if (*address != old_address) {
      Progress(fmt::format("I: Address changed from {} to {}: updating the records...",
                           old_address.empty() ? "none" : old_address, *address));
      if (auto updated = UpdateRecords(name); !updated) {
        return failf("container {} is on {}, but its records could not be updated: {}", name,
                     member, updated.error().message);
      }
    }
  }
  return CheckMoved(name, member);
}

Result<std::string> RoomiestMember(const std::vector<Member>& members, const std::string& from) {
  std::vector<const Member*> candidates;
  for (const auto& member : members) {
    if (member.name != from && member.online()) {
      candidates.push_back(&member);
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Member* a, const Member* b) { return a->name < b->name; });
  std::string best;
  uint64_t most = 0;
  for (const Member* member : candidates) {
    TRY_ASSIGN(const uint64_t free, MemberFreeMemory(member->name));
    if (best.empty() || free > most) {
      best = member->name;
      most = free;
    }
  }
  if (best.empty()) {
    return failf("no other member is online to take the tenants of {}", from);
  }
  return best;
}

namespace {

Status runMove(const cli::Args& args, const cli::OptionValues& /*options*/) {
  TRY(CheckContainerNames(args, {0}));
  TRY(CheckMemberName(args[1]));
  TRY_ASSIGN(const auto members, ClusterMembers());
  TRY(CheckMember(members, args[1]));
  return MoveTenant(args[0], args[1]);
}

Status runDrain(const cli::Args& args, const cli::OptionValues& /*options*/) {
  const std::string& member = args[0];
  TRY(CheckMemberName(member));
  TRY_ASSIGN(const auto members, ClusterMembers());
  TRY(CheckMember(members, member));
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  TRY_ASSIGN(const auto containers, inventory::ListContainers(network));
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
  for (size_t i = 0; i < tenants.size(); ++i) {
    const std::string& name = tenants[i];
    auto stopped = [&](const Error& error) {
      return failf("{}: {} (drain stopped: {} moved, {} left on {})", name, error.message, i,
                   tenants.size() - i, member);
    };
    // Free memory changes with every tenant moved: asked again each time.
    auto target = RoomiestMember(members, member);
    if (!target) {
      return stopped(target.error());
    }
    Status moved;
    {
      QuietSystem quiet(Sys());
      ScopedSystem scope(quiet);
      moved = MoveTenant(name, *target);
    }
    if (!moved) {
      return stopped(moved.error());
    }
    Sys().Print(fmt::format("{}: moved from {} to {}\n", name, member, *target));
  }
  return {};
}

}  // namespace

void AddMoveCommand(cli::Command& root) {
  root.Add({.use = "move <container> <member>",
            .short_help = "Move a container to another cluster member and keep its records "
                          "in step",
            .exact_args = 2,
            .run = runMove});
}

void AddDrainCommand(cli::Command& root) {
  root.Add({.use = "drain <member>",
            .short_help = "Move every container off a cluster member, each to the member with "
                          "the most free memory",
            .exact_args = 1,
            .run = runDrain});
}

}  // namespace zarn
