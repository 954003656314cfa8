/*
 * Checks the choice of client against a table of settings texts, with and without a file at the
 * LXD client's place. Settings go through the real parser, then into ClientFor with a path in a
 * temporary directory, so the host's own clients do not matter.
 */
#include "common/lxd/client.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zarn::lxd {
namespace {

namespace fs = std::filesystem;

// A directory of its own, where LXD's client is installed or not.
class ClientForTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = fs::temp_directory_path().string() + "/zarn-client-XXXXXX";
    // mkdtemp writes the directory's real name over the X's in place, so `templ` may be copied to
    // `dir_` after the call, not before.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string LxcPath() const { return dir_ + "/lxc"; }
  void InstallLxc() const { std::ofstream(LxcPath()) << "#!/bin/sh\n"; }

 private:
  std::string dir_;
};

TEST_F(ClientForTest, TheSettingElseLxdWhereItIsInstalled) {
  struct Case {
    const char* settings;
    bool lxc_installed;
    const char* path;
    const char* name;
    bool incus;
  };
  const Case cases[] = {
      {"", true, "/usr/bin/lxc", "lxc", false},
      {"", false, "/usr/bin/incus", "incus", true},
      {"lxd_client = lxc\n", true, "/usr/bin/lxc", "lxc", false},
      // Set, it is what runs whatever is installed: a host moved to Incus
      // may keep LXD's client a while.
      {"lxd_client = lxc\n", false, "/usr/bin/lxc", "lxc", false},
      {"lxd_client = incus\n", true, "/usr/bin/incus", "incus", true},
      {"lxd_client=incus   # moved with lxd-to-incus\n", false, "/usr/bin/incus", "incus", true},
  };
  for (const Case& c : cases) {
    if (c.lxc_installed) {
      InstallLxc();
    } else {
      // The cases share one directory, so a file left by an earlier case has to go; removing one
      // that is absent is no error.
      fs::remove(LxcPath());
    }
    auto settings = ParseSettings(c.settings, "zarn-lxc.conf");
    ASSERT_TRUE(settings) << c.settings << ": " << settings.error().message;
    const ClientProgram client = ClientFor(settings->lxd_client, LxcPath());
    const std::string label = std::string(c.settings) + (c.lxc_installed ? " (lxc)" : " (none)");
    // The path expected is the fixed one, not LxcPath(): the path passed in steers the look and is
    // not what gets run.
    EXPECT_STREQ(client.path, c.path) << label;
    EXPECT_STREQ(client.name, c.name) << label;
    EXPECT_EQ(client.incus, c.incus) << label;
  }
}

}  // namespace
}  // namespace zarn::lxd
