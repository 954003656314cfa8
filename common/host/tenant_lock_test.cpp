/*
 * Checks how a run's tenant locks and at-work state look to another process, by asking from forked
 * children. OtherRunsAtWork leaves out the process that asks, so the parent cannot see its own
 * mark through it.
 */
#include "common/host/tenant_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "common/host/host_paths.h"
#include "common/host/run_state.h"
#include "common/util/lock_file.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

// The answer of a forked child, as another process sees the host.
template <typename F>
bool InAnotherProcess(F f) {
  pid_t child = ::fork();
  // _exit skips the exit handlers and static destructors the child inherited from the test
  // program.
  if (child == 0) {
    ::_exit(f() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Tries the file directly: the child inherits the table of held locks, so TenantLock::Acquire
// there would only raise a count and succeed. Zero wait makes a taken lock answer at once.
bool FreeForAnotherProcess(const std::string& path) {
  return InAnotherProcess([&] { return LockFile::Acquire(path, 0ms).has_value(); });
}

bool AtWorkForAnotherProcess() {
  return InAnotherProcess([] { return OtherRunsAtWork(); });
}

// Each test program has a run directory of its own (tests/support): no other
// run's locks or markers are ever seen here.
TEST(TenantLockTest, LivesInTheRunDirectoryOfThisProgramAlone) {
  EXPECT_NE(RunDirectory(), "/run/zarn-lxc");
  EXPECT_FALSE(OtherRunsAtWork());
  EXPECT_FALSE(AtWorkForAnotherProcess());
}

TEST(TenantLockTest, ARunHoldingATenantIsAtWorkForOthersUntilItWaitsForAReload) {
  {
    auto lock = TenantLock::Acquire({"t1"});
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(AtWorkForAnotherProcess());
    EXPECT_FALSE(OtherRunsAtWork()) << "this run itself never counts";
    // The lock is still held here; only the at-work state changes.
    MarkWaitingForReload();
    EXPECT_FALSE(AtWorkForAnotherProcess());
  }
  EXPECT_FALSE(AtWorkForAnotherProcess());
}

TEST(TenantLockTest, ATenantThisProcessHoldsIsTakenAgainAndReleasedByTheLastHolder) {
  const std::string path = TenantLockDirectory() + "/t2";
  {
    auto outer = TenantLock::Acquire({"t2"});
    ASSERT_TRUE(outer) << outer.error().message;
    {
      // The repeated name is merged, so the holders go from 1 to 2, back to 1 when `inner` ends,
      // and to 0 with `outer`.
      auto inner = TenantLock::Acquire({"t2", "t2"});
      ASSERT_TRUE(inner) << inner.error().message;
    }
    EXPECT_FALSE(FreeForAnotherProcess(path));
  }
  EXPECT_TRUE(FreeForAnotherProcess(path));
}

}  // namespace
}  // namespace zarn
