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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/apache.h"
#include "common/host/system.h"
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
// forgets it. A front that failed is remembered for TakeFrontFailures.
// Nothing to do on a single host.
void FlushFronts();

// The fronts that failed so far, one line each ("front f2: ..."), or
// success; forgets them.
Status TakeFrontFailures();

}  // namespace zarn
