// The release of a run's tenant locks and the flush to the other fronts,
// through the scripted system, on a host that is one of two fronts. A
// program of its own: the settings are read once per process, and every
// case here wants the same two fronts.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fronts/fronts.h"
#include "common/host/host_paths.h"
#include "common/host/run_state.h"
#include "common/host/settings.h"
#include "common/util/lock_file.h"
#include "tests/support/scripted_system.h"

namespace zarn {
namespace {

using testing::Exit;
using testing::Ok;
using testing::ScriptedSystem;

constexpr const char* kUnreachable = "ssh: connect to host f2 port 22: No route to host";
constexpr const char* kFailedLine =
    "front f2 could not be reached: ssh: connect to host f2 port 22: No route to host; it "
    "catches up at its next check --fix";

// This host and f2, and a scripted system on which every ssh to f2 notes
// whether the tenants' lock files are held at that moment.
class FlushOnRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host), 0);
    std::filesystem::create_directories(std::filesystem::path(SettingsPath()).parent_path());
    std::ofstream(SettingsPath()) << "fronts = " << host << " f2\n";
    ASSERT_TRUE(HostSettings()) << HostSettings().error().message;
    ASSERT_EQ(HostSettings()->fronts.size(), 2u) << "settings read before this program wrote them";
    sys_.Answer({kHostnameProgram, "-f"}, Ok("pbx.example.net\n"));
    sys_.OnRun(kSshPath, [this](const std::vector<std::string>& args) {
      std::vector<bool> held;
      for (const char* tenant : {"t1", "t2"}) {
        auto is_held = LockFile::IsHeld(TenantLockDirectory() + "/" + tenant);
        held.push_back(is_held && *is_held);
      }
      held_at_ssh_.push_back(held);
      EXPECT_NE(std::find(args.begin(), args.end(), "f2"), args.end());
      return reachable_ ? Ok() : Exit(255, std::string(kUnreachable) + "\n");
    });
  }
  void TearDown() override { (void)TakeFrontFailures(); }

  bool Held(const char* tenant) {
    auto held = LockFile::IsHeld(TenantLockDirectory() + "/" + tenant);
    return held && *held;
  }

  ScriptedSystem sys_;
  bool reachable_ = true;
  // Per ssh run: whether t1 and t2 were held.
  std::vector<std::vector<bool>> held_at_ssh_;
};

// What a run changed under its last lock reaches f2 while that lock still
// holds, however the work under it ends; a lock inside another tells
// nobody, the outer one's release does.
TEST_F(FlushOnRelease, TheOtherFrontIsToldBeforeTheLastLockGoes) {
  const struct {
    const char* what;
    bool fails;
  } cases[] = {{"work that succeeds", false}, {"work that fails early", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    held_at_ssh_.clear();
    Status status = UnderTenantLock({"t1"}, [&]() -> Status {
      NoteKamailioReload(false);
      if (c.fails) {
        TRY(Status(fail("the work failed")));
      }
      return {};
    });
    EXPECT_EQ(status.has_value(), !c.fails);
    ASSERT_EQ(held_at_ssh_.size(), 1u);
    EXPECT_TRUE(held_at_ssh_[0][0]) << "f2 was told after t1's lock had gone";
    EXPECT_FALSE(Held("t1"));
    EXPECT_FALSE(FrontChangesPending());
  }

  held_at_ssh_.clear();
  auto outer = TenantLock::Acquire({"t2"});
  ASSERT_TRUE(outer) << outer.error().message;
  EXPECT_TRUE(outer->LastOfRun());
  EXPECT_TRUE(UnderTenantLock({"t1"}, [] {
    NoteKamailioReload(false);
    return Status{};
  }));
  EXPECT_TRUE(held_at_ssh_.empty()) << "told while the run still held t2";
  EXPECT_TRUE(FrontChangesPending());
  EXPECT_TRUE(ReleaseTenantLock(std::move(*outer)));
  ASSERT_EQ(held_at_ssh_.size(), 1u);
  EXPECT_TRUE(held_at_ssh_[0][1]) << "f2 was told after t2's lock had gone";
  EXPECT_FALSE(Held("t2"));
}

// A front that was not told fails the run as it always has: after what the
// run itself said, with exit status 1; a step that goes on keeps it for the
// run's end.
TEST_F(FlushOnRelease, AFrontThatWasNotToldIsReported) {
  reachable_ = false;
  Status alone = UnderTenantLock({"t1"}, [] {
    NoteKamailioReload(false);
    return Status{};
  });
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message, kFailedLine);
  EXPECT_EQ(alone.error().exit_status, 1);

  Status after = UnderTenantLock({"t1"}, [] {
    NoteKamailioReload(false);
    return Status(std::unexpected(Error{"the work failed", 3}));
  });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, std::string("the work failed\n") + kFailedLine);
  EXPECT_EQ(after.error().exit_status, 1);
  EXPECT_TRUE(TakeFrontFailures()) << "reported twice";

  auto lock = TenantLock::Acquire({"t1"});
  ASSERT_TRUE(lock) << lock.error().message;
  const int answer = HoldingTenantLock(std::move(*lock), [] {
    NoteKamailioReload(false);
    return 7;
  });
  EXPECT_EQ(answer, 7);
  ASSERT_EQ(held_at_ssh_.size(), 3u);
  EXPECT_TRUE(held_at_ssh_[2][0]);
  EXPECT_FALSE(Held("t1"));
  Status kept = TakeFrontFailures();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, kFailedLine);
}

}  // namespace
}  // namespace zarn
