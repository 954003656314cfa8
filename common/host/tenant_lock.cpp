#include "common/host/tenant_lock.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/host/audit.h"
#include "common/host/db.h"
#include "common/host/host_paths.h"
#include "common/host/run_state.h"
#include "common/host/settings.h"
#include "common/util/lock_file.h"
#include "common/util/mysql.h"
#include "common/util/sha256.h"

namespace zarn {
namespace {

// Longer than any one run holds a tenant (a launch, a move with its boot).
constexpr std::chrono::minutes kWait{5};
constexpr int kWaitSeconds = 300;

// This run's sessions on the database nodes for its named locks, opened
// once per run. A session is never closed or replaced while the run lives
// (locks granted on it are released through it): a node that fails is
// marked dead instead, and every name it held counts it no longer.
struct NodeSession {
  std::string name;
  std::optional<mysql::Connection> connection;  // none: not reachable
  std::string dead;                             // why it was given up; empty while it serves
  std::mutex in_use;                            // the run and the keep-alive take turns
};

// The server ends a session idle for kLockSessionIdleSeconds (so that a
// dead run's locks go); a live run's sessions are kept busy more often than
// that, whatever the run is waiting for meanwhile.
constexpr std::chrono::seconds kKeepAliveEvery{15};
static_assert(kKeepAliveEvery.count() * 3 < kLockSessionIdleSeconds);

struct Cluster {
  bool opened = false;
  std::vector<std::unique_ptr<NodeSession>> nodes;
  // Last, so that it ends before the sessions do.
  std::jthread keepalive;
};
Cluster& ClusterNodes() {
  static Cluster cluster;
  return cluster;
}

void KeepAlive(const std::stop_token& stop, Cluster& cluster) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock sleeping(mutex);
  for (;;) {
    (void)wake.wait_for(sleeping, stop, kKeepAliveEvery, [] { return false; });
    if (stop.stop_requested()) {
      return;
    }
    for (auto& node : cluster.nodes) {
      std::unique_lock busy(node->in_use, std::try_to_lock);
      if (!busy || !node->connection || !node->dead.empty()) {
        continue;  // at work for the run, or given up
      }
      if (auto done = node->connection->Exec("DO 0"); !done) {
        node->dead = done.error().message;
      }
    }
  }
}

size_t NodesNeeded() {
  return ClusterNodes().nodes.size() / 2 + 1;
}

// The locks this process holds, with how many holders each has: a second
// flock of the same file from this process would wait for itself.
struct Held {
  std::optional<LockFile> file;  // none under the exclusive import lock
  std::vector<size_t> nodes;     // the nodes that granted its named lock
  int holders = 0;
};
std::map<std::string, Held>& HeldLocks() {
  static std::map<std::string, Held> held;
  return held;
}

// The import lock: every run that holds tenant locks holds it shared, from
// its first tenant to its last; "did import", which changes the rules of
// every tenant at once, holds it exclusively instead of one descriptor per
// tenant. It comes first in the one order all runs take locks in: the
// import lock, then the tenants by name.
struct ImportLock {
  std::optional<LockFile> file;
  bool exclusive = false;
};
ImportLock& HeldImportLock() {
  static ImportLock lock;
  return lock;
}
constexpr std::string_view kImportLockName = ".import";  // never a tenant's name

Status TakeImportLock(const std::string& dir, LockFile::Mode mode) {
  ImportLock& import = HeldImportLock();
  const bool exclusive = mode == LockFile::Mode::kExclusive;
  if (import.file) {
    if (exclusive && !import.exclusive) {
      return fail("cannot lock every tenant: this run holds tenants already");
    }
    return {};
  }
  bool busy = false;
  auto file = LockFile::Acquire(dir + "/" + std::string(kImportLockName), kWait, &busy, mode);
  if (!file) {
    if (busy) {
      return fail(exclusive ? "the tenants are busy: other zarn-lxc runs hold some of them"
                            : "the tenants are busy: a zarn-lxc run changes every tenant's rules");
    }
    return failf("cannot lock tenants: {}", file.error().message);
  }
  import.file.emplace(std::move(*file));
  import.exclusive = exclusive;
  return {};
}

// Releases `name`'s named lock on `nodes` that still serve.
// Releases `name`'s named lock on `nodes` that still serve, on all of them
// at once: a front whose link was cut waits out one read time-out, not one
// per node.
void ReleaseOnNodes(const std::string& name, const std::vector<size_t>& nodes) {
  const std::string lock_name = TenantLock::NodeLockName(name);
  std::vector<std::thread> releases;
  for (size_t index : nodes) {
    releases.emplace_back([&lock_name, &node = *ClusterNodes().nodes[index]] {
      std::lock_guard busy(node.in_use);
      if (node.dead.empty() && node.connection) {
        if (auto released = mysql::ReleaseLock(*node.connection, lock_name); !released) {
          node.dead = released.error().message;
        }
      }
    });
  }
  for (auto& release : releases) {
    release.join();
  }
}

void Release(const std::vector<std::string>& names) {
  auto& held = HeldLocks();
  for (const auto& name : names) {
    auto it = held.find(name);
    if (it != held.end() && --it->second.holders == 0) {
      ReleaseOnNodes(name, it->second.nodes);
      held.erase(it);
    }
  }
  if (held.empty()) {
    HeldImportLock().file.reset();
  }
}

// How many of `nodes` still serve.
size_t Serving(const std::vector<size_t>& nodes) {
  size_t serving = 0;
  for (size_t index : nodes) {
    NodeSession& node = *ClusterNodes().nodes[index];
    std::lock_guard busy(node.in_use);
    serving += node.dead.empty() ? 1 : 0;
  }
  return serving;
}

// Why the nodes not among `granted` do not count, one text each.
std::vector<std::string> NotCounting(const std::vector<size_t>& granted) {
  std::vector<std::string> why;
  const auto& nodes = ClusterNodes().nodes;
  for (size_t index = 0; index < nodes.size(); ++index) {
    NodeSession& node = *nodes[index];
    std::lock_guard busy(node.in_use);
    if (!node.dead.empty()) {
      why.push_back(node.name + ": " + node.dead);
    } else if (std::find(granted.begin(), granted.end(), index) == granted.end()) {
      why.push_back(node.name + ": " + (node.connection ? "its lock is gone" : "not reachable"));
    }
  }
  return why;
}

// Fails unless every name this run holds on the nodes still has a
// majority there, counting only nodes that still serve: a node lost for
// one name is lost for all.
Status CheckMajorities(std::string_view doing) {
  for (const auto& [name, entry] : HeldLocks()) {
    if (ClusterNodes().nodes.empty()) {
      break;
    }
    const size_t serving = Serving(entry.nodes);
    if (serving < NodesNeeded()) {
      return failf(
          "tenant {} is no longer held{}: its lock holds on {} of {} database nodes, {} "
          "needed ({})",
          name, doing, serving, ClusterNodes().nodes.size(), NodesNeeded(),
          fmt::join(NotCounting(entry.nodes), "; "));
    }
  }
  return {};
}

void OpenClusterNodes(const Settings& settings) {
  Cluster& cluster = ClusterNodes();
  if (cluster.opened) {
    return;
  }
  cluster.opened = true;
  for (const DatabaseNode& node : settings.database_nodes) {
    auto session = std::make_unique<NodeSession>();
    session->name = node.Name();
    if (auto db = OpenLockSession(settings, node)) {
      session->connection.emplace(std::move(*db));
    }
    cluster.nodes.push_back(std::move(session));
  }
  cluster.keepalive =
      std::jthread([&cluster](const std::stop_token& stop) { KeepAlive(stop, cluster); });
  // Nothing is committed on a tenant's behalf unless its locks still hold.
  SetDatabaseCommitCheck([] { return VerifyTenantLocks(); });
}

// Takes the tenant's named lock on each node that serves; fails unless
// more than half of the listed nodes granted it and every name held before
// keeps its majority.
Status lockOnNodes(const Settings& settings, const std::string& name, std::vector<size_t>& granted,
                   int wait_seconds) {
  OpenClusterNodes(settings);
  const std::string lock_name = TenantLock::NodeLockName(name);
  auto& nodes = ClusterNodes().nodes;
  for (size_t index = 0; index < nodes.size(); ++index) {
    NodeSession& node = *nodes[index];
    std::unique_lock busy(node.in_use);
    if (!node.connection || !node.dead.empty()) {
      continue;
    }
    auto got = mysql::GetLock(*node.connection, lock_name, wait_seconds);
    if (got && *got) {
      granted.push_back(index);
      continue;
    }
    if (got) {
      busy.unlock();
      ReleaseOnNodes(name, granted);
      return failf("tenant {} is busy: another zarn-lxc run holds it", name);
    }
    // A node cut off from the others, silent, or gone since it was opened:
    // the majority decides without it, for every name.
    node.dead = got.error().message;
  }
  // A node that granted the lock and failed since (its session found
  // broken while the run waited for another) holds it no longer.
  if (const size_t serving = Serving(granted); serving < NodesNeeded()) {
    auto why = NotCounting(granted);
    ReleaseOnNodes(name, granted);
    return failf("cannot lock tenant {}: {} of {} database nodes granted its lock, {} needed ({})",
                 name, serving, nodes.size(), NodesNeeded(), fmt::join(why, "; "));
  }
  if (auto kept = CheckMajorities(""); !kept) {
    ReleaseOnNodes(name, granted);
    return kept;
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

namespace {

// The tenants whose locks a run took are the tenants its audit line names.
Result<TenantLock> Noted(Result<TenantLock> lock, const std::vector<std::string>& names) {
  if (lock) {
    for (const auto& name : names) {
      audit::NoteTenant(name);
    }
  }
  return lock;
}

}  // namespace

Result<TenantLock> TenantLock::Acquire(const std::vector<std::string>& names) {
  return Noted(Take(names, LockFile::Mode::kShared), names);
}

Result<TenantLock> TenantLock::AcquireAll(const std::vector<std::string>& names) {
  return Noted(Take(names, LockFile::Mode::kExclusive), names);
}

Result<TenantLock> TenantLock::Take(std::vector<std::string> names, LockFile::Mode import_mode) {
  // Kamailio's tables cannot tell T1 from t1, so neither do the locks.
  for (auto& name : names) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const std::string dir = TenantLockDirectory();
  if (auto made = MakeDirectories(dir, 0700); !made) {
    return failf("cannot lock tenants: {}", made.error().message);
  }
  TRY_ASSIGN(const Settings settings, HostSettings());
  // The node connections are made first so that they outlive the locks
  // held on them (statics end in the reverse order of their making).
  (void)ClusterNodes();
  auto& held = HeldLocks();
  const bool first = held.empty();
  TRY(TakeImportLock(dir, import_mode));
  TenantLock lock({});
  // A run that holds tenants already (a move repairing its tenant) must not
  // wait for one that sorts before the last it holds: another run holding
  // that one may be waiting for this run's. Such a tenant is only tried.
  const std::string last_held = held.empty() ? std::string() : held.rbegin()->first;
  for (const auto& name : names) {
    if (auto it = held.find(name); it != held.end()) {
      ++it->second.holders;
      lock.names_.push_back(name);
      continue;
    }
    const bool out_of_order = !last_held.empty() && name < last_held;
    Held entry{std::nullopt, {}, 1};
    if (!HeldImportLock().exclusive) {
      bool busy = false;
      auto file = LockFile::Acquire(
          dir + "/" + name, out_of_order ? std::chrono::milliseconds::zero() : kWait, &busy);
      if (!file) {
        // The locks taken so far go with `lock`.
        if (first && lock.names_.empty()) {
          HeldImportLock().file.reset();
        }
        if (busy) {
          return failf("tenant {} is busy: another zarn-lxc run holds it", name);
        }
        return failf("cannot lock tenant {}: {}", name, file.error().message);
      }
      entry.file.emplace(std::move(*file));
    }
    if (!settings.database_nodes.empty()) {
      if (auto locked = lockOnNodes(settings, name, entry.nodes, out_of_order ? 0 : kWaitSeconds);
          !locked) {
        if (first && lock.names_.empty()) {
          HeldImportLock().file.reset();
        }
        return std::unexpected(locked.error());
      }
    }
    held.emplace(name, std::move(entry));
    lock.names_.push_back(name);
  }
  if (first && lock.names_.empty()) {
    HeldImportLock().file.reset();
  }
  if (!lock.names_.empty()) {
    MarkAtWork();
  }
  return lock;
}

TenantLock::TenantLock(TenantLock&& other) noexcept : names_(std::exchange(other.names_, {})) {}

bool TenantLock::LastOfRun() const {
  // Each name is held once per holder, so the run holds nothing else when
  // the holders of all its locks add up to this lock's names.
  size_t holders = 0;
  for (const auto& [name, entry] : HeldLocks()) {
    holders += static_cast<size_t>(entry.holders);
  }
  return !names_.empty() && holders == names_.size();
}

TenantLock::~TenantLock() {
  Release(names_);
}

Status VerifyTenantLocks() {
  auto& nodes = ClusterNodes().nodes;
  for (auto& [name, entry] : HeldLocks()) {
    const std::string lock_name = TenantLock::NodeLockName(name);
    std::erase_if(entry.nodes, [&](size_t index) {
      NodeSession& node = *nodes[index];
      std::lock_guard busy(node.in_use);
      if (!node.dead.empty()) {
        return false;  // counted out already
      }
      auto holds = mysql::HoldsLock(*node.connection, lock_name);
      if (!holds) {
        node.dead = holds.error().message;
        return false;
      }
      return !*holds;  // the node let it go: restarted, or the session ended
    });
  }
  return CheckMajorities(", nothing was committed");
}

}  // namespace zarn
