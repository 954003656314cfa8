#include "common/util/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zarn {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zarn-file-test-" + RandomDigits());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FileTest, TempFileNameModeAndRemoval) {
  std::string path;
  {
    auto file = TempFile::Create(dir, "zarn-host*");
    ASSERT_TRUE(file) << file.error().message;
    path = file->path();
    std::string name = fs::path(path).filename();
    ASSERT_EQ(name.size(), 10u + 9u);
    EXPECT_TRUE(name.starts_with("zarn-host*"));
    EXPECT_EQ(name.find_first_not_of("0123456789", 10), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(file->Write("content"));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileTest, KeptTempFileStays) {
  std::string path;
  {
    auto file = TempFile::Create(dir, "x");
    ASSERT_TRUE(file);
    path = file->path();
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
    fs::create_directories(path + "/a/b");
    std::ofstream(path + "/a/b/hosts") << "x";
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileTest, CreationFailureNamesThePlace) {
  auto file = TempFile::Create((dir / "missing").string(), "zarn-host*");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().message.find("no such file or directory"), std::string::npos);
}

TEST(PathError, Format) {
  EXPECT_EQ(PathError("open", "/x/y", ENOENT).message, "open /x/y: no such file or directory");
}

}  // namespace
}  // namespace zarn
