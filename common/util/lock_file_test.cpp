#include "common/util/lock_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/tenant_lock.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zarn-lock-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Whether another process could take the lock at `path` right now.
bool FreeForAnotherProcess(const std::string& path) {
  pid_t child = ::fork();
  if (child == 0) {
    bool busy = false;
    auto lock = LockFile::Acquire(path, 0ms, &busy);
    ::_exit(lock ? 0 : busy ? 1 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(LockFileTest, HeldUntilItGoesOutOfScopeAndAWaitRunsOut) {
  const std::string path = Path("t1");
  {
    auto lock = LockFile::Acquire(path, 0ms);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_FALSE(FreeForAnotherProcess(path));
    bool busy = false;
    auto second =
        LockFile::Acquire(path, 120ms, &busy);  // another descriptor: waits, then gives up
    EXPECT_FALSE(second);
    EXPECT_TRUE(busy);
  }
  EXPECT_TRUE(FreeForAnotherProcess(path));
}

TEST_F(LockFileTest, MissingDirectoryIsAnErrorNotABusyLock) {
  bool busy = true;
  auto lock = LockFile::Acquire(Path("none/t1"), 0ms, &busy);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(busy);
  EXPECT_EQ(lock.error().message, "open " + Path("none/t1") + ": no such file or directory");
}

TEST_F(LockFileTest, IsHeldTellsALockHeldFromAFreeOneAndNeverMakesAFile) {
  const std::string path = Path("t2");
  EXPECT_EQ(LockFile::IsHeld(path), false);
  EXPECT_FALSE(fs::exists(path));
  {
    auto lock = LockFile::Acquire(path, 0ms);
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_EQ(LockFile::IsHeld(path), true) << "another descriptor of this process holds it";
  }
  EXPECT_EQ(LockFile::IsHeld(path), false);
  EXPECT_TRUE(FreeForAnotherProcess(path)) << "asking leaves no lock behind";
}

// Whether another process sees a run at work (common/tenant_lock.h).
bool AtWorkForAnotherProcess() {
  pid_t child = ::fork();
  if (child == 0) {
    ::_exit(OtherRunsAtWork() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Other test programs of the same ctest run take tenant locks for a moment
// (their markers are real runs' to this one): no other run at work is
// waited for, up to a few seconds, before this one's own is looked at.
bool NoOtherRunAtWork() {
  for (int i = 0; i < 100; ++i) {
    if (!OtherRunsAtWork()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(TenantLockTest, ARunHoldingATenantIsAtWorkForOthersUntilItWaitsForAReload) {
  const std::string name = "zarn-unit-test-at-work-" + std::to_string(::getpid());
  EXPECT_TRUE(NoOtherRunAtWork());
  {
    auto lock = TenantLock::Acquire({name});
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_TRUE(AtWorkForAnotherProcess());
    EXPECT_TRUE(NoOtherRunAtWork()) << "this run itself never counts";
    MarkWaitingForReload();
    EXPECT_FALSE(AtWorkForAnotherProcess());
  }
  ::unlink(("/run/zarn-lxc/tenants/" + name).c_str());
}

TEST(TenantLockTest, ATenantThisProcessHoldsIsTakenAgainAndReleasedByTheLastHolder) {
  const std::string name = "zarn-unit-test-" + std::to_string(::getpid());
  const std::string path = "/run/zarn-lxc/tenants/" + name;
  {
    auto outer = TenantLock::Acquire({name});
    ASSERT_TRUE(outer) << outer.error().message;
    {
      auto inner = TenantLock::Acquire({name, name});
      ASSERT_TRUE(inner) << inner.error().message;
    }
    EXPECT_FALSE(FreeForAnotherProcess(path));
  }
  EXPECT_TRUE(FreeForAnotherProcess(path));
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace zarn
