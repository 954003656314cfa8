// Several fronts serving the same tenants: each runs its own Kamailio and
// Apache, all read one replicated routing database. A run on any front
// changes the database once and this front's services at once, and then has
// every other front make the same changes of its own services: its Kamailio
// reloaded, the same site files written or removed, its Apache reloaded.
//
// The other fronts are reached with ssh (root's keys and ssh configuration,
// BatchMode: never a password prompt), running the tool itself there, at the
// path this one runs from: "sync" with what to do on standard input. The
// tool on the far side does it with its own reload rounds and reports how it
// went; nothing of Kamailio's control socket leaves its host.
//
// A front that cannot be reached, or fails, does not undo anything: the
// database keeps the change, the run fails naming the front, and the front
// catches up with a "check --fix" run there (at boot and by a timer) or from
// any other front.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/apache.h"
#include "common/host/system.h"
#include "common/host/tenant_lock.h"
#include "common/util/result.h"

namespace zarn {

// The path the tool runs from, as the far fronts are asked to run it: read
// once when the run starts (an upgrade during the run replaces the file, and
// the kernel's link then reads "PATH (deleted)"). From the link's text: its
// path without that suffix; the package's path when there is none.
void ResolveSelfPath();
std::string SelfPathFromLink(std::string_view link);

// This host's name among the fronts: its host name, or the host name's
// first label when the settings name the fronts so.
std::string ThisFront(const std::vector<std::string>& fronts);

// The fronts other than this one, in the settings' order; none on a single
// host. An error when the settings list fronts that this host is not one of.
Result<std::vector<std::string>> OtherFronts();

// What one front is asked to do.
struct SyncRequest {
  std::string fqdn;  // the asking front's; every front must have the same
  bool kamailio = false;
  bool did_rules = false;  // with kamailio: the DID structures reloaded too
  std::vector<SiteState> sites;
  bool apache = false;
  bool operator==(const SyncRequest&) const = default;
};

// The request as the far side reads it on standard input: a header line
// "zarn-lxc sync 1", then "fqdn NAME", "kamailio" (dispatcher, domains and
// the DID structures) or "kamailio tables" (dispatcher and domains: no DID
// rule changed), one "site NAME enabled|
// disabled LENGTH" line followed by LENGTH bytes and a newline per site
// written, "nosite NAME" per site removed, "apache"; each on a line of its
// own.
std::string FormatSyncRequest(const SyncRequest& request);
Result<SyncRequest> ParseSyncRequest(std::string_view text);

// Carries a request out on this front: Kamailio reloaded (a round of its
// own, after the database nodes have the change), each site built here
// from its name, the address in the asking front's text and its state (a
// text not of the tool's shape is refused, this front's site left as it
// is), Apache reloaded. Every step is tried; the error names each that
// failed.
Status ApplySyncRequest(const SyncRequest& request);

// Runs `word` (a hidden command of the tool) on each of `fronts` at once
// through ssh, with `input` on its standard input; the result of each, in
// order, with what `capture` keeps. A front that has not answered within
// `time_limit` is given up (a connect may take 5 s; a link that dies under
// a run is noticed within 15 s of silence).
inline constexpr std::chrono::seconds kFrontQueryTimeLimit{60};
// Above the far side's own longest wait, its turn for a Kamailio reload.
inline constexpr std::chrono::seconds kFrontSyncTimeLimit{360};
std::vector<ProcessResult> RunOnFronts(const std::vector<std::string>& fronts,
                                       std::string_view word, const std::string& input,
                                       Capture capture = Capture::kStderr,
                                       std::chrono::seconds time_limit = kFrontQueryTimeLimit);

// The failure of a run on a front, as one line: "front F: ...", or "front F
// did not answer: timed out after N s".
std::string FrontFailure(const std::string& front, const ProcessResult& result);

// Tells every other front what this run changed so far (run_state.h) and
// forgets it: the fronts that failed, one line each ("front f2: ...; it
// catches up at its next check --fix"), or success. Nothing to do on a
// single host.
Status FlushFronts();

// A run's `status` with the failures of the fronts after it, as the run
// reports them when it ends: after whatever it reported itself, on lines of
// their own, the run failing with exit status 1.
Status WithFrontFailures(Status status, Status fronts);

// The failures of a flush in a run that goes on after it (a repair of one
// tenant among many, a backup's export): kept, and reported when the run
// ends (cmd/zarn-lxc/fronts.h) through TakeFrontFailures, which forgets
// them.
void KeepFrontFailures(Status fronts);
Status TakeFrontFailures();

// Releases `lock`. When it is the run's last (TenantLock::LastOfRun), what
// the run changed reaches the other fronts first, while the lock still
// holds, so before any other run may change the same tenants. The failures
// of the fronts that the run has not reported yet (kept ones first), or
// success; success for a lock that is not the last, whose release tells no
// front anything.
Status ReleaseTenantLock(TenantLock&& lock);

// For a command whose tenants are locked to its end: takes the locks of
// `names` (failing as TenantLock::Acquire does, `work` not run), runs
// `work` under them and releases them as ReleaseTenantLock does, however
// `work` returns. `work`'s status with the fronts' failures after it
// (WithFrontFailures).
Status UnderTenantLock(const std::vector<std::string>& names, const std::function<Status()>& work);

// For a step of a run that goes on after it: runs `work` under `lock` and
// releases it as ReleaseTenantLock does, however `work` returns, keeping
// the fronts' failures for the run's end (KeepFrontFailures). `work`'s
// result.
template <typename Work>
std::invoke_result_t<Work&> HoldingTenantLock(TenantLock&& lock, Work&& work) {
  TenantLock held = std::move(lock);
  if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
    work();
    KeepFrontFailures(ReleaseTenantLock(std::move(held)));
  } else {
    auto result = work();
    KeepFrontFailures(ReleaseTenantLock(std::move(held)));
    return result;
  }
}

// The same for a step that takes its lock part-way through: `work` is
// handed a place for it, which holds the lock until `work` has returned,
// however it returns; the lock is then released as ReleaseTenantLock does,
// the fronts' failures kept for the run's end. `work`'s result.
template <typename Work>
std::invoke_result_t<Work&, std::optional<TenantLock>&> HoldingLockTakenIn(Work&& work) {
  std::optional<TenantLock> lock;
  auto result = work(lock);
  if (lock) {
    KeepFrontFailures(ReleaseTenantLock(std::move(*lock)));
  }
  return result;
}

}  // namespace zarn
