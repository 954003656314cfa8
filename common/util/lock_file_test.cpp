/*
 * Checks the file locks against a second descriptor of the same process and against a forked
 * child. Each test works on names in a directory that SetUp makes and TearDown removes. The tests
 * cover release at the end of a scope, a wait that runs out, a file that cannot be opened, and a
 * question that must not create the file.
 */
#include "common/util/lock_file.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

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
  // The child opens the file itself, so the descriptor it inherits from the parent gives it no
  // claim to the lock; its own lock ends with it.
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
  // Starts as true so that the test sees Acquire clear it.
  bool busy = true;
  auto lock = LockFile::Acquire(Path("none/t1"), 0ms, &busy);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(busy);
  EXPECT_EQ(lock.error().message, "open " + Path("none/t1") + ": no such file or directory");
}

TEST_F(LockFileTest, IsHeldTellsALockHeldFromAFreeOneAndNeverMakesAFile) {
  const std::string path = Path("t2");
  // Comparing the Result with false also fails the test when IsHeld returns an error.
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

}  // namespace
}  // namespace zarn
