// init, start, res cfg, res inf and stop against a real LXD (set up by
// tests/setup/lxd.sh: btrfs pool "default", bridge lxdbr0, image zarn-test).
// What LXD was told is read back with the client; that it arrived is read
// from the container's cgroup and by writing past the disk quota. LXD's error
// texts may gain a racy second line, so only first lines are compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/kamailio_services.h"
#include "tests/support/lxd_project.h"
#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

const std::string kImage = "zarn-test";
// Every container of this tier is named so; leftovers are deleted first.
const std::string kPrefix = "zarnt-";

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Every container of the tier lives in an LXD project of the program's own.
class TierProject : public ::testing::Environment {
 public:
  void SetUp() override { problem = LxdProject::Enter("zarn-lxdtier"); }
  void TearDown() override { LxdProject::Leave(); }
  static inline std::string problem = "not set up";
};
[[maybe_unused]] ::testing::Environment* const kProject =
    ::testing::AddGlobalTestEnvironment(new TierProject);
// The tool reserves each tenant's address in its database: a private one.
[[maybe_unused]] ::testing::Environment* const kDatabase =
    ::testing::AddGlobalTestEnvironment(new KamailioEnvironment);

class ContainerLxd : public ::testing::Test {
 protected:
  static RunOutput Lxc(const std::vector<std::string>& args) {
    static Sandbox box;
    std::vector<std::string> argv{"/usr/bin/lxc"};
    argv.insert(argv.end(), args.begin(), args.end());
    return box.Exec(argv);
  }
  // A client query that must succeed; its output without the final newline.
  static std::string Query(const std::vector<std::string>& args) {
    auto run = Lxc(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return Trimmed(run.out);
  }

  static bool LxdReady() {
    return !LxdProject::Name().empty() && Lxc({"info"}).status == 0 &&
           Lxc({"image", "info", kImage}).status == 0;
  }

  static void DeleteTestContainers() {
    auto list = Lxc({"list", "-c", "n", "--format", "csv"});
    std::istringstream names(list.out);
    std::string name;
    while (names >> name) {
      // Right after a failed start LXD is still busy with a "stop"
      // operation and refuses the delete for a moment.
      for (int attempt = 0; name.starts_with(kPrefix) && attempt < 20; ++attempt) {
        if (Lxc({"delete", "--force", name}).status == 0) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
  }

  static void SetUpTestSuite() {
    if (LxdReady()) {
      Lxc({"list"});  // the client's first-run notice, if any, goes here
      DeleteTestContainers();
    }
  }
  static void TearDownTestSuite() {
    if (LxdReady()) {
      DeleteTestContainers();
    }
  }

  void SetUp() override {
    ZARN_SKIP_UNLESS(TierProject::problem.empty(),
                     "the tier's LXD project: " + TierProject::problem);
    ZARN_SKIP_UNLESS(LxdReady(),
                     "no LXD daemon answers or the image zarn-test is missing "
                     "(run tests/setup/lxd.sh)");
    ZARN_REQUIRE_KAMAILIO_SERVICES();
    KamailioServices::Get()->BindInto(tool_, /*real_kamcmd=*/false);
    // The database's environment runs the program in a network namespace
    // of its own; the tool reads the bridge's address where it runs.
    tool_.Bridge({Query({"network", "get", "lxdbr0", "ipv4.address"})});
  }

  RunOutput Tool(const std::vector<std::string>& args) { return tool_.Run(args); }

  static std::string State(const std::string& name) {
    return Query({"list", "-c", "s", "--format", "csv", "^" + name + "$"});
  }
  // The PID of the container's init on the host: a restart changes it.
  static std::string Pid(const std::string& name) {
    return Query({"list", "-c", "p", "--format", "csv", "^" + name + "$"});
  }
  static std::string Get(const std::string& name, const std::string& key) {
    return Query({"config", "get", name, key});
  }
  static std::string RootSize(const std::string& name) {
    return Query({"config", "device", "get", name, "root", "size"});
  }

  // The container's cgroup values on the host (cgroup v1, else v2). LXD
  // names a container of another project than the default PROJECT_NAME.
  static std::string CgroupValue(const std::string& name, const std::string& v1_controller,
                                 const std::string& v1_file, const std::string& v2_file) {
    const std::string payload = "lxc.payload." + LxdProject::Name() + "_" + name;
    std::string v1 = "/sys/fs/cgroup/" + v1_controller + "/" + payload + "/" + v1_file;
    if (std::filesystem::exists(v1)) {
      return Trimmed(Slurp(v1));
    }
    return Trimmed(Slurp("/sys/fs/cgroup/" + payload + "/" + v2_file));
  }
  static std::string MemoryLimit(const std::string& name) {
    return CgroupValue(name, "memory", "memory.limit_in_bytes", "memory.max");
  }
  static std::string CpuQuota(const std::string& name) {
    std::string value = CgroupValue(name, "cpu", "cpu.cfs_quota_us", "cpu.max");
    return value.substr(0, value.find(' '));  // v2: "QUOTA PERIOD"
  }

  // Whether writing `mib` MiB into the container's root disk succeeds.
  static bool CanWrite(const std::string& name, int mib) {
    auto run = Lxc({"exec", name, "--", "sh", "-c",
                    "dd if=/dev/zero of=/zarn-fill bs=1M count=" + std::to_string(mib) +
                        " conv=fsync 2>/dev/null; s=$?; rm -f /zarn-fill; sync; exit $s"});
    return run.status == 0;
  }

  Sandbox tool_;
};

TEST_F(ContainerLxd, InitStartResizeStop) {
  const std::string name = kPrefix + "life";

  // Limits and quota with fractions that LXD takes only as whole MiB.
  auto init = Tool({"init", kImage, name, "--mem", "1.5GB", "--mem-enforce", "hard", "--cpu", "0.5",
                    "--hd", "512MB"});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "I: Init container...\n");
  EXPECT_EQ(init.err, "");
  EXPECT_EQ(State(name), "STOPPED");
  EXPECT_EQ(Get(name, "limits.memory"), "1536MiB");
  EXPECT_EQ(Get(name, "limits.memory.enforce"), "hard");
  EXPECT_EQ(Get(name, "limits.cpu.allowance"), "50ms/100ms");
  EXPECT_EQ(RootSize(name), "512MiB");

  auto start = Tool({"start", name});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.err, "");
  EXPECT_THAT(start.out, ::testing::MatchesRegex("I: Start container...\n"
                                                 "I: Container is not running. Run it!\n"
                                                 "(I: waiting for container IP...\n)+"
                                                 "I: waiting for mariadb service activation.\n"));
  std::string status = Query({"list", "-c", "s4", "--format", "csv", "^" + name + "$"});
  EXPECT_THAT(status,
              ::testing::MatchesRegex("RUNNING,[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+ \\(eth0\\)"));
  EXPECT_EQ(Lxc({"exec", name, "--", "systemctl", "is-active", "mariadb"}).status, 0);
  EXPECT_EQ(MemoryLimit(name), "1610612736");
  EXPECT_EQ(CpuQuota(name), "50000");
  EXPECT_FALSE(CanWrite(name, 700)) << "the 512MiB quota is not enforced";

  // Limits change live; the quota is untouched, so nothing restarts.
  std::string pid = Pid(name);
  auto limits = Tool({"res", "cfg", name, "--mem", "1GB", "--cpu", "1"});
  ASSERT_EQ(limits.status, 0) << limits.err;
  EXPECT_EQ(limits.out + limits.err, "");
  EXPECT_EQ(Pid(name), pid);
  EXPECT_EQ(MemoryLimit(name), "1073741824");
  EXPECT_EQ(CpuQuota(name), "100000");

  // A changed quota (the help text's own example) restarts the container.
  auto grow = Tool({"res", "cfg", name, "--hd", "3.5GiB"});
  ASSERT_EQ(grow.status, 0) << grow.err;
  EXPECT_EQ(grow.out + grow.err, "");
  EXPECT_EQ(RootSize(name), "3584MiB");
  EXPECT_EQ(State(name), "RUNNING");
  EXPECT_NE(Pid(name), pid);
  EXPECT_TRUE(CanWrite(name, 700));

  // The same quota again: nothing changes, nothing restarts.
  pid = Pid(name);
  for (const char* same : {"3.5GiB", "3584MiB"}) {
    auto again = Tool({"res", "cfg", name, "--hd", same});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
  }
  EXPECT_EQ(Pid(name), pid);

  std::string config = Query({"config", "show", name});
  EXPECT_THAT(config, ::testing::HasSubstr("limits.memory: 1GiB"));
  EXPECT_THAT(config, ::testing::HasSubstr("limits.cpu.allowance: 100ms/100ms"));
  EXPECT_THAT(config, ::testing::HasSubstr("size: 3584MiB"));

  auto inf = Tool({"res", "inf", name});
  EXPECT_EQ(inf.status, 0);
  EXPECT_EQ(inf.out, "Not implemented yet. Use 'lxc config show " + name + "' instead\n");

  auto stop = Tool({"stop", name});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "I: Stop container...\nI: waiting for container stop...\n");
  EXPECT_EQ(stop.err, "");
  EXPECT_EQ(State(name), "STOPPED");

  auto again = Tool({"stop", name});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "I: Stop container...\n");
}

TEST_F(ContainerLxd, QuotaAndMemoryOfAContainerFromTheProfile) {
  const std::string name = kPrefix + "prof";
  // Made by hand: its root disk comes from the default profile.
  ASSERT_EQ(Lxc({"init", kImage, name, "-c", "limits.memory=512MiB"}).status, 0);
  EXPECT_EQ(Lxc({"config", "device", "get", name, "root", "size"}).status, 1);

  auto added = Tool({"res", "cfg", name, "--hd", "1GB", "--mem", "0"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out + added.err, "");
  EXPECT_EQ(RootSize(name), "1GiB");
  EXPECT_EQ(Get(name, "limits.memory"), "");
  EXPECT_EQ(Get(name, "limits.memory.enforce"), "soft");
  std::string config = Query({"config", "show", name});
  EXPECT_THAT(config, ::testing::HasSubstr("pool: default"));
  EXPECT_EQ(State(name), "STOPPED");  // a stopped container is not started by the quota step

  auto again = Tool({"res", "cfg", name, "--hd", "1GB", "--mem-enforce", "0"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Get(name, "limits.memory.enforce"), "");
  // Removing a key that is no longer set is refused by LXD and ignored.
  auto unset = Tool({"res", "cfg", name, "--mem-enforce", "0"});
  EXPECT_EQ(unset.status, 0) << unset.err;
}

TEST_F(ContainerLxd, ErrorsCarryLxdsText) {
  const std::string name = kPrefix + "err";
  const std::string missing = kPrefix + "nosuch";
  // A CPU allowance of 0: LXD creates the container but cannot start it.
  auto init = Tool({"init", kImage, name, "--cpu", "0", "--hd", "1GiB"});
  ASSERT_EQ(init.status, 0) << init.err;

  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"init", kImage, name, "--hd", "1GiB"}, "container already exists"},
      {{"init", "zarn-nosuch", missing, "--hd", "1GiB"},
       "failed to initialize container: Error: Image not found"},
      {{"res", "cfg", missing, "--cpu", "1"},
       "failed to configure limits.cpu.allowance=100ms/100ms for container " + missing +
           ": Error: Instance not found"},
      {{"res", "cfg", name, "--mem-enforce", "medium"},
       "failed to configure limits.memory.enforce=medium for container " + name +
           ": Error: Invalid config: Invalid value \"medium\" (not one of [soft hard])"},
      {{"res", "cfg", name, "--hd", "xGiB"},
       "failed to configure storage quota xGiB for container " + name +
           ": Error: Invalid devices: Device validation failed for \"root\": Invalid value for "
           "device option \"size\": Invalid value: xGiB"},
      {{"start", missing}, "container not found"},
      {{"stop", missing}, "container not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto run = Tool(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(FirstLine(run.err), c.first_line);
  }

  auto start = Tool({"start", name});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.out,
            "I: Start container...\nI: Container is not running. Run it!\nI: Start failed\n");
  // The first start prints LXD's progress text before the error, which names
  // the container as PROJECT_NAME.
  EXPECT_THAT(FirstLine(start.err),
              ::testing::HasSubstr("Error: Failed to run: /usr/bin/lxd forkstart " +
                                   LxdProject::Name() + "_" + name + " "));
  EXPECT_EQ(State(name), "STOPPED");
}

// LXD's protection from deletion: the tool refuses before it stops the
// container or touches anything, and LXD still has it as it was.
TEST_F(ContainerLxd, DeleteOfAProtectedContainerIsRefusedFirst) {
  const std::string name = kPrefix + "keep";
  // Were the refusal missing, the delete would reach these, not the host's.
  tool_.Overlay("/etc/apache2/sites-available");
  tool_.Overlay("/etc/apache2/sites-enabled");
  const std::string calls = tool_.dir() + "/calls";
  for (const char* program : {"/usr/sbin/a2dissite", "/bin/systemctl"}) {
    tool_.StandIn(program, "#!/bin/sh\necho \"$0 $*\" >> " + ShellQuote(calls) + "\n");
  }
  ASSERT_EQ(Tool({"init", kImage, name, "--hd", "1GiB"}).status, 0);
  ASSERT_EQ(Lxc({"start", name}).status, 0);
  ASSERT_EQ(Lxc({"config", "set", name, "security.protection.delete", "true"}).status, 0);

  auto run = Tool({"delete", name});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "container " + name +
                         " is protected: security.protection.delete is true; nothing deleted "
                         "(unset it to delete)\n");
  EXPECT_EQ(State(name), "RUNNING");
  EXPECT_EQ(Get(name, "security.protection.delete"), "true");
  EXPECT_EQ(Slurp(calls), "");
  // Unprotected, it goes as any other.
  ASSERT_EQ(Lxc({"config", "unset", name, "security.protection.delete"}).status, 0);
  auto deleted = Tool({"delete", name});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(Lxc({"list", "-c", "n", "--format", "csv", "^" + name + "$"}).out, "");
}

}  // namespace
}  // namespace zarn::testing
