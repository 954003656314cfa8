#include "common/util/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/file.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// A working directory holding an executable "zarn-planted" (and another in
// its subdirectory bin/) that leaves a mark when it runs: the lookup must
// never find either through PATH.
class PlantedProgram : public ::testing::TestWithParam<std::optional<std::string>> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zarn-lookup-test-" + RandomDigits());
    fs::create_directories(dir_ / "bin");
    for (const fs::path& program : {dir_ / "zarn-planted", dir_ / "bin" / "zarn-planted"}) {
      std::ofstream(program) << "#!/bin/sh\ntouch '" << (dir_ / "ran").string() << "'\n";
      fs::permissions(program, fs::perms::owner_all);
    }
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // An unset PATH leaves old_path_ without a value, which TearDown tells apart from an empty one
    // and answers with unsetenv.
    if (const char* path = std::getenv("PATH")) {
      old_path_ = path;
    }
  }
  void TearDown() override {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    // The process leaves the directory before it is removed.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  fs::path old_cwd_;
  std::optional<std::string> old_path_;
};

TEST_P(PlantedProgram, IsNeverRunFromTheWorkingDirectory) {
  // No value means PATH is unset; an empty string means it is set but has no entries.
  if (GetParam()) {
    ::setenv("PATH", GetParam()->c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  auto run = RunProcess("zarn-planted", {}, Capture::kCombined);
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message,
            "exec: \"zarn-planted\": executable file not found in $PATH");
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

INSTANTIATE_TEST_SUITE_P(PathValues, PlantedProgram,
                         ::testing::Values(std::nullopt, "", ":/usr/bin", ".:/usr/bin",
                                           "bin:/usr/bin", "/usr/bin::", "./bin:bin/"));

// This test has no parameter, so neither it nor the fixture's SetUp and TearDown may call
// GetParam.
TEST_F(PlantedProgram, AbsoluteEntriesAreSearchedInOrder) {
  ::setenv("PATH", ("/nonexistent:" + (dir_ / "bin").string() + ":/usr/bin").c_str(), 1);
  auto found = LookPath("zarn-planted");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, (dir_ / "bin" / "zarn-planted").string());
  EXPECT_TRUE(RunProcess("zarn-planted", {}, Capture::kNone).status);
  EXPECT_TRUE(fs::exists(dir_ / "ran"));
}

// A program that does not end within its time limit is killed, whether the
// run reads its output or not, and what it wrote before is kept; one that
// ends in time is judged as always. A child that keeps the output open
// after its parent ended (a far side's left-over process) does not hold the
// run past its limit either.
TEST(RunProcessTimeLimit, KillsWhatDoesNotEndInTime) {
  struct Case {
    std::string script;
    Capture capture;
    std::string error;  // empty: success
    std::string output;
  };
  const std::vector<Case> cases = {
      {"echo started; exec sleep 30", Capture::kStdout, "timed out after 1 s", "started\n"},
      {"echo started; exec sleep 30", Capture::kNone, "timed out after 1 s", ""},
      {"echo started >&2; sleep 30 & exit 0", Capture::kStderr, "timed out after 1 s", "started\n"},
      {"echo done; exit 3", Capture::kStdout, "exit status 3", "done\n"},
      {"echo done", Capture::kNone, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = RunProcess("/bin/sh", {"-c", c.script}, c.capture, "", std::chrono::seconds(1));
    if (c.error.empty()) {
      EXPECT_TRUE(run.status) << run.status.error().message;
    } else {
      ASSERT_FALSE(run.status);
      EXPECT_EQ(run.status.error().message, c.error);
      EXPECT_EQ(IsTimedOut(run.status.error()), c.error.starts_with("timed out"));
    }
    EXPECT_EQ(run.output, c.output);
  }
}

// A program that writes more than the run keeps is killed once that much has
// come, whatever it would still write; what came is kept up to the limit.
TEST(RunProcessOutputLimit, StopsReadingAtTheLimit) {
  auto flood = RunProcess("/bin/sh", {"-c", "exec cat /dev/zero"}, Capture::kStdout, "",
                          std::chrono::seconds(30), 65536);
  ASSERT_FALSE(flood.status);
  EXPECT_EQ(flood.status.error().message, "output cut at 65536 bytes");
  EXPECT_TRUE(IsOutputCut(flood.status.error()));
  EXPECT_EQ(flood.output, std::string(65536, '\0'));

  auto small = RunProcess("/bin/sh", {"-c", "printf abc"}, Capture::kStdout, "",
                          std::chrono::seconds::zero(), 3);
  EXPECT_TRUE(small.status);
  EXPECT_EQ(small.output, "abc");
}

}  // namespace
}  // namespace zarn
