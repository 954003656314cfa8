// The lock of a tenant. Every run that changes a tenant (its container, its
// Kamailio records, its site, its PBX settings) holds it while it does, and
// so does "check --fix" while it repairs that tenant, so that a repair never
// acts on a picture that a concurrent launch, delete or rename is changing.
// Runs on other tenants are not held up.
//
// On one host it is a file under TenantLockDirectory(), released by the
// kernel when a run ends in any way. Where the settings list the nodes of a
// database cluster (several fronts share it), a run also takes the tenant's
// named lock on every node that answers as part of the cluster's Primary
// component, in the settings' order, and holds the tenant only with more
// than half of the listed nodes: any two such majorities share a node, and
// a node grants a named lock to one connection at a time, so two runs on
// two fronts never hold the same tenant. A node releases its locks when the
// run's connection ends, so a killed run leaves none behind there either,
// and it ends a session that has been idle for a minute (OpenLockSession),
// so that a run whose host died or whose link was cut, whose connections
// never end, holds its tenants on the nodes for at most about 70 s (its
// last statement, a lock wait of at most 10 s, and the minute). A node that
// does not answer a lock statement within 20 s is given up. A live run
// keeps its sessions busy every 15 s, and its commits check that the
// majority still holds (VerifyTenantLocks).
//
// Releasing a lock (its end) gives up its lock files and its named locks on
// the nodes, and does nothing else: it tells no other front what the run
// changed. A run that changed what the fronts keep for themselves has them
// told before its last lock goes, while no other run may change the same
// tenants yet: its acquirers release through common/fronts/fronts.h
// (UnderTenantLock, HoldingTenantLock, ReleaseTenantLock), which asks
// LastOfRun.
#pragma once

#include <string>
#include <vector>

#include "common/util/lock_file.h"
#include "common/util/result.h"

namespace zarn {

class TenantLock {
 public:
  // Takes the locks of `names` in name order, so that two runs wanting the
  // same tenants never wait for each other crosswise. A lock this process
  // holds already is taken again at no cost (a move repairs the tenant it
  // holds). Gives up after five minutes:
  // "tenant NAME is busy: another zarn-lxc run holds it".
  // A tenant that sorts before one this process holds already is only
  // tried, never waited for (that would invert the order), and fails
  // "busy" at once when another run holds it.
  static Result<TenantLock> Acquire(const std::vector<std::string>& names);

  // The same for a run that changes every tenant's rules at once (did
  // import): on this host it excludes every other run that holds tenants
  // with one lock, whatever the number of tenants (a lock of its own per
  // tenant would take a descriptor each, and a thousand tenants run out of
  // them); on a database cluster it also takes each tenant's named lock on
  // the nodes, through the run's one session per node.
  static Result<TenantLock> AcquireAll(const std::vector<std::string>& names);

  TenantLock(TenantLock&& other) noexcept;
  TenantLock& operator=(TenantLock&&) = delete;
  TenantLock(const TenantLock&) = delete;
  ~TenantLock();

  // Whether this is the last lock the run holds: releasing it leaves the
  // run without a tenant. False for a lock that holds nothing (moved from).
  bool LastOfRun() const;

  // The name of a tenant's named lock on the database nodes (at most the
  // 64 characters the server takes).
  static std::string NodeLockName(const std::string& tenant);

 private:
  explicit TenantLock(std::vector<std::string> names) : names_(std::move(names)) {}
  static Result<TenantLock> Take(std::vector<std::string> names, LockFile::Mode import_mode);
  std::vector<std::string> names_;
};

// On a database cluster: whether every tenant this run holds still has its
// named lock on a majority of the nodes (IS_USED_LOCK() = CONNECTION_ID() on
// each that granted it): a node restarted, or a session it dropped, lets a
// lock go without a word, and two such losses would let a run on another
// front take the tenant too. Every commit on the database asks this first.
// Success on a single host.
Status VerifyTenantLocks();

}  // namespace zarn
