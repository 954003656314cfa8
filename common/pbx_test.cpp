/*
 * Runs PBXProxyCfg against a scripted lxc client and looks at the temporary file while the push is
 * under way, since it is gone once the call returns. The fixture points TMPDIR at a directory of
 * its own, so whatever a call leaves behind can be listed there. Each test then checks the
 * recorded pushes, the returned status and the leftovers.
 */
#include "common/pbx.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/host/system.h"
#include "common/util/file.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_system.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using ::testing::Each;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using ::zarn::testing::ScopedUmask;
using ::zarn::testing::ScriptedSystem;

// What "lxc file push" found in the file it was given, at the time of the
// push (the file is gone afterwards).
struct Push {
  std::vector<std::string> args;
  std::string content;
  // Stays 0 when the file cannot be examined, which then fails the comparison with 0644.
  mode_t mode = 0;
};

class ProxySettingsTest : public ::testing::Test {
 protected:
  // The private directory is created before TMPDIR is changed to point at it.
  ProxySettingsTest() : tmp_(TempDir::Create(TempDirectory(), "zarn-pbx-test").value()) {
    // Every push is recorded with what the file held at that moment.
    system_.OnRun("/usr/bin/lxc", [this](const std::vector<std::string>& args) {
      Push push{args, "", 0};
      // The program's name is not among the arguments: a push has "file", "push", the source and
      // the destination, so args[2] is the local path.
      if (args.size() == 4) {
        push.content = ::zarn::testing::Slurp(args[2]);
        struct stat st {};
        if (::stat(args[2].c_str(), &st) == 0) {
          // The mask drops the file type bits, so a regular file's 0100644 compares equal to 0644.
          push.mode = st.st_mode & 07777;
        }
      }
      pushes_.push_back(push);
      // Read through the captured fixture at each push, so a test can set the result after
      // construction.
      return lxc_result_;
    });
    if (const char* old = std::getenv("TMPDIR")) {
      old_tmpdir_ = old;
    }
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  // Restores the variable, or removes it when it was not set before; the optional keeps an unset
  // value apart from an empty one.
  ~ProxySettingsTest() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir tmp_;
  std::optional<std::string> old_tmpdir_;
  ScriptedSystem system_;
  std::vector<Push> pushes_;
  ProcessResult lxc_result_;
};

TEST_F(ProxySettingsTest, PushesTheSettingsOfEachActionWithMode0644) {
  struct Case {
    std::string action, address, fqdn;
    std::string content;
  };
  const Case cases[] = {
      {"create", "10.0.3.1", "pbx.example.net",
       "[general](+)\noutboundproxy=10.0.3.1,force\nfromdomain=web01.pbx.example.net\n"
       "[proxy-cfg](!)\n"},
      {"create", "10.0.3.1", "",
       "[general](+)\noutboundproxy=10.0.3.1,force\nfromdomain=web01.\n[proxy-cfg](!)\n"},
      {"delete", "", "", "[general](+)\n[proxy-cfg](!)\n"},
      {"delete", "10.0.3.1", "pbx.example.net", "[general](+)\n[proxy-cfg](!)\n"},
  };
  // Under this umask a newly created file gets no group or other permissions, so 0644 below proves
  // that the mode is set explicitly.
  ScopedUmask umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.address + " " + c.fqdn);
    // The cases share one fixture, so earlier pushes must go before exactly one is expected.
    pushes_.clear();

    auto status = PBXProxyCfg(c.action, "web01", c.address, c.fqdn);

    ASSERT_TRUE(status) << status.error().message;
    ASSERT_EQ(pushes_.size(), 1u);
    const Push& push = pushes_[0];
    ASSERT_EQ(push.args.size(), 4u);
    EXPECT_EQ(push.args[0], "file");
    EXPECT_EQ(push.args[1], "push");
    // The star of "zarn-host*" stays in the name as a literal character, with nine digits after
    // it.
    EXPECT_THAT(push.args[2], MatchesRegex(tmp_.path() + "/zarn-host\\*[0-9]{9}"));
    EXPECT_EQ(push.args[3], "web01/etc/asterisk/quenta/sip__35-1-proxycfg.conf");
    EXPECT_EQ(push.content, c.content);
    EXPECT_EQ(push.mode, 0644);
    EXPECT_THAT(Leftovers(), IsEmpty());
  }
  // The client by its full path, nothing captured.
  EXPECT_THAT(system_.runs(), Each(StartsWith("run(none) /usr/bin/lxc file push ")));
  EXPECT_EQ(system_.printed(), "");
}

TEST_F(ProxySettingsTest, CreateIs62BytesPlusItsThreeValues) {
  ASSERT_TRUE(PBXProxyCfg("create", "tenant-7", "192.168.100.254", "host.example.org"));
  ASSERT_EQ(pushes_.size(), 1u);
  // The values are 15, 8 and 16 characters long, 101 bytes in all with the fixed text.
  EXPECT_EQ(pushes_[0].content.size(), 62u + 15 + 8 + 16);
}

TEST_F(ProxySettingsTest, AFailedPushIsTheProcessErrorAndLeavesNothing) {
  lxc_result_ = ProcessResult{"", fail("exit status 1")};

  auto status = PBXProxyCfg("create", "web01", "10.0.3.1", "pbx.example.net");

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "exit status 1");
  EXPECT_THAT(Leftovers(), IsEmpty());
}

TEST_F(ProxySettingsTest, NoTemporaryFileMeansNoPush) {
  ::setenv("TMPDIR", (tmp_.path() + "/missing").c_str(), 1);

  // The action itself is valid, so the failure can only come from the missing directory.
  auto status = PBXProxyCfg("delete", "web01", "", "");

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "failed to create a temporary file");
  EXPECT_THAT(pushes_, IsEmpty());
}

TEST_F(ProxySettingsTest, AnUnknownActionPushesNothing) {
  // Actions match whole and by case: a capital letter, a prefix and an empty string are all
  // refused.
  for (const char* action : {"Create", "del", ""}) {
    auto status = PBXProxyCfg(action, "web01", "10.0.3.1", "pbx.example.net");
    ASSERT_FALSE(status) << action;
    EXPECT_EQ(status.error().message,
              std::string("unknown PBX proxy settings action \"") + action + "\"");
  }
  EXPECT_THAT(pushes_, IsEmpty());
  EXPECT_THAT(Leftovers(), IsEmpty());
}

}  // namespace
}  // namespace zarn
