/*
 * Checks the file helpers against a real file system, in a directory that the fixture makes for
 * each test and removes afterwards. Inner blocks end the life of a temporary object early, so that
 * the test can look at what its destructor left behind. The largest test runs ReplaceFile over a
 * table of targets: absent, existing, linked and dangling.
 */
#include "common/util/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace zarn {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run at the same time out of each other's
    // directory.
    dir = fs::temp_directory_path() / ("zarn-file-test-" + RandomDigits());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FileTest, TempFileNameModeAndRemoval) {
  std::string path;
  {
    // The star is an ordinary character of the name here, not a pattern.
    auto file = TempFile::Create(dir, "zarn-host*");
    ASSERT_TRUE(file) << file.error().message;
    path = file->path();
    std::string name = fs::path(path).filename();
    // Ten characters of prefix and nine digits; the digits are checked from index 10 on.
    ASSERT_EQ(name.size(), 10u + 9u);
    EXPECT_TRUE(name.starts_with("zarn-host*"));
    EXPECT_EQ(name.find_first_not_of("0123456789", 10), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(file->Write("content"));
  }
  // The block has ended, so the destructor has closed and unlinked the file.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileTest, KeptTempFileStays) {
  std::string path;
  {
    auto file = TempFile::Create(dir, "x");
    ASSERT_TRUE(file);
    path = file->path();
    // Nothing was renamed here, so the file must still exist under its temporary name.
    file->Keep();
  }
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(FileTest, TempDirIsPrivateAndRemovedWithContent) {
  std::string path;
  {
    auto temp = TempDir::Create(dir, "zarn-lxc");
    ASSERT_TRUE(temp);
    path = temp->path();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nested content, since removing just an empty directory would not be enough.
    fs::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/hosts") << "x";
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileTest, CreationFailureNamesThePlace) {
  // The missing directory gives ENOENT, which is not a name collision, so Create gives up after
  // the first attempt.
  auto file = TempFile::Create((dir / "missing").string(), "zarn-host*");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message.find("no such file or directory"), std::string::npos);
}

// Where the new content ends up, what becomes of a link, and the mode, for
// each kind of target; nothing but the target is ever left behind.
TEST_F(FileTest, AtomicFileReplacesTheRightFileWhole) {
  // Each case prepares a target with `setup`, runs ReplaceFile with `options`, and then expects
  // the content in `written` with exactly `mode`.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;  // given the target path
    AtomicFile::Options options;
    const char* written;  // relative to dir: the file that gets the content
    mode_t mode;
    bool link_kept;  // the target path is still a symbolic link
  };
  auto file = [](const fs::path& path, mode_t mode) {
    // Longer than the new content, so that writing over the old file in place would leave a
    // visible tail.
    std::ofstream(path) << "old content that is longer than the new one\n";
    ::chmod(path.c_str(), mode);
  };
  const Case cases[] = {
      {"new file", [](const fs::path&) {}, {}, "t", 0644 & ~022, false},
      {"new file with a mode", [](const fs::path&) {}, {.mode = 0600}, "t", 0600, false},
      {"existing file keeps its mode",
       [&](const fs::path& t) { file(t, 0640); },
       {},
       "t",
       0640,
       false},
      {"a given mode wins",
       [&](const fs::path& t) { file(t, 0640); },
       {.mode = 0644},
       "t",
       0644,
       false},
      {"link followed",
       [&](const fs::path& t) {
         fs::create_directory(t.parent_path() / "real");
         file(t.parent_path() / "real" / "t", 0640);
         // The link is relative, so it resolves from the directory of the link, not from the
         // working directory.
         fs::create_symlink("real/t", t);
       },
       {},
       "real/t",
       0640,
       true},
      {"dangling link followed",
       [](const fs::path& t) { fs::create_symlink("gone", t); },
       {},
       "gone",
       0644 & ~022,
       true},
      {"link replaced, not followed",
       [&](const fs::path& t) {
         // Mode 0600 differs from the expected 0644, which shows that a link being replaced does
         // not pass on the mode of the file it names.
         file(t.parent_path() / "elsewhere", 0600);
         fs::create_symlink("elsewhere", t);
       },
       {.follow_links = false},
       "t",
       0644 & ~022,
       false},
  };
  // A fixed umask makes the expected modes independent of the environment: a new file gets 0666
  // less 022, which is 0644.
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per case, so that entries from an earlier case do not appear in the
    // listing.
    const fs::path case_dir = dir / RandomDigits();
    fs::create_directory(case_dir);
    const fs::path target = case_dir / "t";
    c.setup(target);
    // Taken after the setup, so whatever appears later comes from ReplaceFile.
    std::set<std::string> before;
    for (const auto& entry : fs::directory_iterator(case_dir)) {
      before.insert(entry.path().filename());
    }

    ASSERT_TRUE(ReplaceFile(target, "new\n", c.options));

    const fs::path written = case_dir / c.written;
    EXPECT_EQ(ReadFile(written).value_or("<unreadable>"), "new\n");
    struct stat st {};
    // lstat does not follow links, so the check for a regular file below also proves that
    // `written` is not a link.
    ASSERT_EQ(::lstat(written.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(fs::is_symlink(target), c.link_kept);
    for (const auto& entry : fs::directory_iterator(case_dir)) {
      std::string name = entry.path().filename();
      // A temporary file left behind would match none of these names. For "real/t" the listing
      // shows "real", which was there before.
      EXPECT_TRUE(before.contains(name) || name == c.written || name == "t") << name;
    }
    if (std::string(c.what) == "link replaced, not followed") {
      // The file behind the replaced link must keep its old content.
      EXPECT_EQ(ReadFile(case_dir / "elsewhere").value_or(""),
                "old content that is longer than the new one\n");
    }
  }
  ::umask(old_mask);
}

TEST_F(FileTest, AtomicFileNotCommittedLeavesTheOldFile) {
  const std::string target = dir / "t";
  std::ofstream(target) << "old\n";
  {
    auto file = AtomicFile::Create(target, {.mode = 0644});
    ASSERT_TRUE(file);
    // Goes into the temporary file; without Commit the target is never touched.
    ASSERT_TRUE(file->Write("half"));
  }
  EXPECT_EQ(ReadFile(target).value_or(""), "old\n");
  // One entry, the target itself, shows that the temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(PathError, Format) {
  // Only the first letter of the system's text is lowered: "No such file" becomes "no such file".
  EXPECT_EQ(PathError("open", "/x/y", ENOENT).message, "open /x/y: no such file or directory");
}

}  // namespace
}  // namespace zarn
