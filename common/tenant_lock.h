// The lock of a tenant. Every run that changes a tenant (its container, its
// Kamailio records, its site, its PBX settings) holds it while it does, and
// so does "check --fix" while it repairs that tenant, so that a repair never
// acts on a picture that a concurrent launch, delete or rename is changing.
// Runs on other tenants are not held up. It is a lock of this host (a file
// under kTenantLockDirectory), released by the kernel when a run ends in
// any way.
#pragma once

#include <string>
#include <vector>

#include "common/util/result.h"

namespace zarn {

class TenantLock {
 public:
  // Takes the locks of `names` in name order, so that two runs wanting the
  // same tenants never wait for each other crosswise. A lock this process
  // holds already is taken again at no cost (a move repairs the tenant it
  // holds). Gives up after five minutes:
  // "tenant NAME is busy: another zarn-lxc run holds it".
  static Result<TenantLock> Acquire(std::vector<std::string> names);

  TenantLock(TenantLock&& other) noexcept;
  TenantLock& operator=(TenantLock&&) = delete;
  TenantLock(const TenantLock&) = delete;
  ~TenantLock();

 private:
  explicit TenantLock(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> names_;
};

}  // namespace zarn
