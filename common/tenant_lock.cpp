#include "common/tenant_lock.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/db.h"
#include "common/fronts.h"
#include "common/host_paths.h"
#include "common/settings.h"
#include "common/util/lock_file.h"
#include "common/util/mysql.h"
#include "common/util/sha256.h"

namespace zarn {
namespace {

// Longer than any one run holds a tenant (a launch, a move with its boot).
constexpr std::chrono::minutes kWait{5};
constexpr int kWaitSeconds = 300;

// The connections to the database nodes that hold this run's named locks,
// opened once per run; a node that did not answer is not asked again.
struct NodeConnection {
  std::string name;
  std::unique_ptr<mysql::Connection> connection;  // null: not reachable
};
struct Nodes {
  bool opened = false;
  std::vector<NodeConnection> nodes;
};
Nodes& ClusterNodes() {
  static Nodes nodes;
  return nodes;
}

// The locks this process holds, with how many holders each has: a second
// flock of the same file from this process would wait for itself.
struct Held {
  LockFile file;
  std::vector<mysql::NamedLock> node_locks;
  int holders = 0;
};
std::map<std::string, Held>& HeldLocks() {
  static std::map<std::string, Held> held;
  return held;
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
  ~RunMarker() {
    if (file_) {
      ::unlink(path_.c_str());
    }
  }

  void AtWork() {
    if (file_) {
      return;
    }
    const std::string dir(kRunMarkerDirectory);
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
    file_.emplace(std::move(*file));
    path_ = path;
  }

  void Waiting() {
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

void Release(const std::vector<std::string>& names) {
  auto& held = HeldLocks();
  for (const auto& name : names) {
    auto it = held.find(name);
    if (it != held.end() && --it->second.holders == 0) {
      held.erase(it);
    }
  }
}

// Takes the tenant's named lock on each node that answers; fails unless
// more than half of the listed nodes granted it.
Status lockOnNodes(const Settings& settings, const std::string& name,
                   std::vector<mysql::NamedLock>& locks) {
  Nodes& cluster = ClusterNodes();
  if (!cluster.opened) {
    cluster.opened = true;
    for (const DatabaseNode& node : settings.database_nodes) {
      auto db = OpenDatabaseNode(settings, node);
      cluster.nodes.push_back(
          {node.Name(), db ? std::make_unique<mysql::Connection>(std::move(*db)) : nullptr});
    }
  }
  const std::string lock_name = TenantLock::NodeLockName(name);
  std::vector<std::string> missing;
  for (NodeConnection& node : cluster.nodes) {
    if (!node.connection) {
      missing.push_back(node.name + ": not reachable");
      continue;
    }
    auto lock = mysql::NamedLock::Acquire(*node.connection, lock_name, kWaitSeconds);
    if (lock) {
      locks.push_back(std::move(*lock));
      continue;
    }
    if (lock.error().message.find("still held") != std::string::npos) {
      return failf("tenant {} is busy: another zarn-lxc run holds it", name);
    }
    // A node cut off from the others, or gone since it was opened: the
    // majority decides without it.
    missing.push_back(node.name + ": " + lock.error().message);
    node.connection.reset();
  }
  const size_t needed = cluster.nodes.size() / 2 + 1;
  if (locks.size() < needed) {
    return failf("cannot lock tenant {}: {} of {} database nodes granted its lock, {} needed ({})",
                 name, locks.size(), cluster.nodes.size(), needed, fmt::join(missing, "; "));
  }
  return {};
}

}  // namespace

std::string TenantLock::NodeLockName(const std::string& tenant) {
  constexpr size_t kLongest = 64;
  std::string name = "zarn-lxc tenant " + tenant;
  if (name.size() > kLongest) {
    name = "zarn-lxc tenant ~" + Sha256Hex(tenant).substr(0, 40);
  }
  return name;
}

Result<TenantLock> TenantLock::Acquire(std::vector<std::string> names) {
  // Kamailio's tables cannot tell T1 from t1, so neither do the locks.
  for (auto& name : names) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const std::string dir(kTenantLockDirectory);
  if (auto made = MakeDirectories(dir, 0700); !made) {
    return failf("cannot lock tenants: {}", made.error().message);
  }
  TRY_ASSIGN(const Settings settings, HostSettings());
  // The node connections are made first so that they outlive the locks
  // held on them (statics end in the reverse order of their making).
  (void)ClusterNodes();
  TenantLock lock({});
  auto& held = HeldLocks();
  for (const auto& name : names) {
    if (auto it = held.find(name); it != held.end()) {
      ++it->second.holders;
      lock.names_.push_back(name);
      continue;
    }
    bool busy = false;
    auto file = LockFile::Acquire(dir + "/" + name, kWait, &busy);
    if (!file) {
      // The locks taken so far go with `lock`.
      if (busy) {
        return failf("tenant {} is busy: another zarn-lxc run holds it", name);
      }
      return failf("cannot lock tenant {}: {}", name, file.error().message);
    }
    Held entry{std::move(*file), {}, 1};
    if (!settings.database_nodes.empty()) {
      TRY(lockOnNodes(settings, name, entry.node_locks));
    }
    held.emplace(name, std::move(entry));
    lock.names_.push_back(name);
  }
  if (!lock.names_.empty()) {
    RunMarker::Get().AtWork();
  }
  return lock;
}

TenantLock::TenantLock(TenantLock&& other) noexcept : names_(std::exchange(other.names_, {})) {}

TenantLock::~TenantLock() {
  // What was changed under the run's last lock reaches the other fronts
  // before any other run may change the same tenants. (Each name is held
  // once per holder, so the run holds nothing else when the holders of all
  // its locks add up to this lock's names.)
  size_t holders = 0;
  for (const auto& [name, entry] : HeldLocks()) {
    holders += static_cast<size_t>(entry.holders);
  }
  if (!names_.empty() && holders == names_.size()) {
    FlushFronts();
  }
  Release(names_);
}

void MarkWaitingForReload() {
  RunMarker::Get().Waiting();
}

bool OtherRunsAtWork() {
  namespace fs = std::filesystem;
  const std::string own = std::to_string(::getpid());
  std::error_code error;
  bool at_work = false;
  for (const auto& entry : fs::directory_iterator(std::string(kRunMarkerDirectory), error)) {
    const std::string name = entry.path().filename().string();
    const bool waiting = name.ends_with(RunMarker::kWaiting);
    const std::string pid =
        waiting ? name.substr(0, name.size() - RunMarker::kWaiting.size()) : name;
    if (pid.empty() || pid == own ||
        !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;  // this run's, or one still being made
    }
    auto held = LockFile::IsHeld(entry.path().string());
    if (held && !*held) {
      ::unlink(entry.path().c_str());  // its run was killed
    } else if (held && !waiting) {
      at_work = true;
    }
  }
  return at_work;
}

}  // namespace zarn
