/*
 * Keeps two things for the whole process: a record of changes that other fronts must repeat, and a
 * locked marker file that tells this host's other runs what this one is doing. The noting
 * functions fill the record until it is taken or switched off. The marker comes from MarkAtWork,
 * so MarkWaitingForReload has no effect before it. The asking functions read the other processes'
 * markers from the same directory.
 */
#include "common/host/run_state.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/host/host_paths.h"
#include "common/util/lock_file.h"

namespace zarn {
namespace {

struct Noted {
  bool on = true;
  FrontChanges changes;
};
Noted& Changes() {
  static Noted noted;
  return noted;
}

// This run's marker: made under a name that askers ignore, locked, then
// renamed into place, so that nobody takes it for a stale one meanwhile.
class RunMarker {
 public:
  static RunMarker& Get() {
    static RunMarker marker;
    return marker;
  }
  RunMarker(const RunMarker&) = delete;
  RunMarker& operator=(const RunMarker&) = delete;
  // The body runs before file_ is destroyed, so the marker is removed while its lock is still
  // held.
  ~RunMarker() {
    if (file_) {
      ::unlink(path_.c_str());
    }
  }

  void AtWork() {
    if (file_) {
      return;
    }
    const std::string dir = RunMarkerDirectory();
    const std::string path = dir + "/" + std::to_string(::getpid());
    if (!MakeDirectories(dir, 0700)) {
      return;
    }
    auto file = LockFile::Acquire(path + ".new", std::chrono::milliseconds::zero());
    if (!file) {
      return;
    }
    if (std::rename((path + ".new").c_str(), path.c_str()) != 0) {
      ::unlink((path + ".new").c_str());
      return;
    }
    // Filled only after the rename, so file_ being set means that path_ names a published marker.
    file_.emplace(std::move(*file));
    path_ = path;
  }

  void Waiting() {
    // Without the second test a repeated call would rename "4711.waiting" to
    // "4711.waiting.waiting".
    if (!file_ || path_.ends_with(kWaiting)) {
      return;
    }
    const std::string waiting = path_ + std::string(kWaiting);
    if (std::rename(path_.c_str(), waiting.c_str()) == 0) {
      path_ = waiting;
    }
  }

  static constexpr std::string_view kWaiting = ".waiting";

 private:
  RunMarker() = default;
  std::optional<LockFile> file_;
  std::string path_;
};

}  // namespace

void NoteKamailioReload(bool did_rules) {
  if (Changes().on) {
    Changes().changes.kamailio = true;
    // Once true it stays true: a reload with DID rules followed by one without still reports them.
    Changes().changes.did_rules = Changes().changes.did_rules || did_rules;
  }
}

void NoteSiteChange(const std::string& name) {
  if (Changes().on) {
    Changes().changes.sites.insert(name);
  }
}

void NoteApacheReload() {
  if (Changes().on) {
    Changes().changes.apache = true;
  }
}

FrontChanges TakeFrontChanges() {
  FrontChanges taken = std::move(Changes().changes);
  // The move leaves the flags as they were, so the record is reset explicitly.
  Changes().changes = {};
  return taken;
}

bool FrontChangesPending() {
  return !Changes().changes.empty();
}

void StopNotingFrontChanges() {
  Changes().on = false;
  Changes().changes = {};
}

void MarkAtWork() {
  RunMarker::Get().AtWork();
}

void MarkWaitingForReload() {
  RunMarker::Get().Waiting();
}

namespace {

bool OtherRuns(bool count_waiting) {
  namespace fs = std::filesystem;
  const std::string own = std::to_string(::getpid());
  std::error_code error;
  bool at_work = false;
  for (const auto& entry : fs::directory_iterator(RunMarkerDirectory(), error)) {
    const std::string name = entry.path().filename().string();
    const bool waiting = name.ends_with(RunMarker::kWaiting);
    const std::string pid =
        waiting ? name.substr(0, name.size() - RunMarker::kWaiting.size()) : name;
    // "4711.new" fails the digit test; a bare ".waiting" leaves "", which all_of alone would
    // accept.
    if (pid.empty() || pid == own ||
        !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;  // this run's, or one still being made
    }
    auto held = LockFile::IsHeld(entry.path().string());
    if (held && !*held) {
      ::unlink(entry.path().c_str());  // its run was killed
    } else if (held && (count_waiting || !waiting)) {
      // The loop goes on after a hit, so that stale markers further on are still removed.
      at_work = true;
    }
  }
  return at_work;
}

}  // namespace

bool OtherRunsAtWork() {
  return OtherRuns(/*count_waiting=*/false);
}

bool OtherRunsAlive() {
  return OtherRuns(/*count_waiting=*/true);
}

}  // namespace zarn
