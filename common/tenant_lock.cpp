#include "common/tenant_lock.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/host_paths.h"
#include "common/util/lock_file.h"

namespace zarn {
namespace {

// Longer than any one run holds a tenant (a launch, a move with its boot).
constexpr std::chrono::minutes kWait{5};

// The locks this process holds, with how many holders each has: a second
// flock of the same file from this process would wait for itself.
struct Held {
  LockFile file;
  int holders = 0;
};
std::map<std::string, Held>& HeldLocks() {
  static std::map<std::string, Held> held;
  return held;
}

void Release(const std::vector<std::string>& names) {
  auto& held = HeldLocks();
  for (const auto& name : names) {
    auto it = held.find(name);
    if (it != held.end() && --it->second.holders == 0) {
      held.erase(it);
    }
  }
}

}  // namespace

Result<TenantLock> TenantLock::Acquire(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const std::string dir(kTenantLockDirectory);
  if (auto made = MakeDirectories(dir, 0700); !made) {
    return failf("cannot lock tenants: {}", made.error().message);
  }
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
    held.emplace(name, Held{std::move(*file), 1});
    lock.names_.push_back(name);
  }
  return lock;
}

TenantLock::TenantLock(TenantLock&& other) noexcept : names_(std::exchange(other.names_, {})) {}

TenantLock::~TenantLock() {
  Release(names_);
}

}  // namespace zarn
