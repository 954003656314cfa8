#include "common/tenant/move.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/container.h"
#include "common/fronts/fronts.h"
#include "common/host/settings.h"
#include "common/host/system.h"
#include "common/host/tenant_lock.h"
#include "common/lxd/listing.h"
#include "common/lxd/tenant_nic.h"
#include "common/tenant/drift.h"
#include "common/tenant/findings.h"
#include "common/tenant/inventory.h"
#include "common/tenant/repair.h"
#include "common/util/text.h"

namespace zarn {

std::string LeftAsTheyWere(size_t count) {
  return count == 1
             ? "1 finding it had before the move is left as it was"
             : fmt::format("{} findings it had before the move are left as they were", count);
}

namespace {

// Where the container is now, for the message of a failure: its member as
// LXD says it, or `fallback` when LXD cannot say.
std::string WhereNow(const std::string& name, const std::string& fallback,
                     const IPv4Network& network) {
  auto found = lxd::FindContainer(name, network);
  if (found && *found && !(*found)->location.empty()) {
    return (*found)->location;
  }
  return fallback;
}

// The tenant's findings now, as "check NAME" gives them.
Result<std::vector<drift::Finding>> FindingsNow(const std::string& name) {
  TRY_ASSIGN(const auto snapshot, inventory::Gather());
  return drift::Compare(snapshot, {name}).findings;
}

// The tenant's check after a move. The move is judged by the findings it
// brought: those the tenant had before (`before`; all of them when nothing
// moved) are shown, counted in `kept` and left alone; any other one fails it.
Status CheckMoved(const std::string& name, const std::string& member,
                  const std::vector<drift::Finding>* before, size_t& kept) {
  Progress("I: Check container...");
  auto snapshot = inventory::Gather();
  if (!snapshot) {
    return failf("container {} is on {}, but it could not be checked: {}", name, member,
                 snapshot.error().message);
  }
  const drift::Report report = drift::Compare(*snapshot, {name});
  if (report.findings.empty()) {
    Progress(fmt::format("I: Container {} is on {}", name, member));
    return {};
  }
  if (auto table = RenderFindings(report.findings, report.tenants.size(), "table")) {
    Sys().Print(*table);
  }
  const auto had = [&](const drift::Finding& finding) {
    return before == nullptr || std::ranges::find(*before, finding) != before->end();
  };
  kept = static_cast<size_t>(std::ranges::count_if(report.findings, had));
  if (kept > 0) {
    Progress(fmt::format("I: {}: {}", name, LeftAsTheyWere(kept)));
  }
  const size_t added = report.findings.size() - kept;
  if (added > 0) {
    return failf(
        "container {} is on {}, but its check has {} {}finding{}; see \"zarn-lxc check {}\"", name,
        member, added, kept > 0 ? "new " : "", added == 1 ? "" : "s", name);
  }
  Progress(fmt::format("I: Container {} is on {}", name, member));
  return {};
}

// Brings the records of a tenant whose address changed up to date, as
// "check --fix" does.
Status UpdateRecords(const std::string& name) {
  TRY_ASSIGN(auto snapshot, inventory::Gather());
  const drift::Report report = drift::Compare(snapshot, {name});
  // A container without records has none to update; wiring it in is for
  // config, not for a move.
  if (report.findings.empty() ||
      (report.tenants.size() == 1 &&
       report.tenants.front().status == drift::TenantStatus::kUnconfigured)) {
    return {};
  }
  return Repair(snapshot, report, /*prune=*/false);
}

// MoveTenant's steps; `result.moved` is set once LXD has moved the container.
Status Move(const std::string& name, const std::string& member, MoveResult& result) {
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  TRY_ASSIGN(const auto found, lxd::FindContainer(name, network));
  if (!found) {
    return failf("container {} does not exist", name);
  }
  const std::string from = found->location;
  if (from.empty()) {
    return failf("container {} is on no cluster member", name);
  }
  if (from == member) {
    Progress(fmt::format("I: Container {} is on {} already", name, member));
    return CheckMoved(name, member, nullptr, result.findings_before);
  }
  if (found->member_offline || (found->state != "RUNNING" && found->state != "STOPPED")) {
    return failf("container {} is {} on {}: only a running or stopped container is moved", name,
                 found->state, from);
  }
  const bool running = found->state == "RUNNING";
  const std::string old_address = found->address;
  // Only what the move brings counts against it, so the tenant is checked
  // before anything is done.
  auto before = FindingsNow(name);
  if (!before) {
    return failf("container {} was not moved: it could not be checked first: {}", name,
                 before.error().message);
  }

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
  result.moved = true;
  // Where LXD addresses the network, the device is pinned and filtered
  // before it starts on the new member (a tenant from before the pinning
  // keeps its address when nobody else holds it).
  if (auto secured = tenant_nic::SecureNic(name, network, old_address); !secured) {
    return failf("container {} is on {}, but its network device was not pinned: {}", name, member,
                 secured.error().message);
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
  return CheckMoved(name, member, &*before, result.findings_before);
}

}  // namespace

MoveResult MoveTenant(const std::string& name, const std::string& member) {
  MoveResult result;
  if (auto lock = TenantLock::Acquire({name}); !lock) {
    result.status = std::unexpected(lock.error());
  } else {
    result.status = HoldingTenantLock(std::move(*lock), [&] { return Move(name, member, result); });
  }
  return result;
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

}  // namespace zarn
