// The handlers of start, stop, init and res cfg against a scripted client:
// what reaches LXD for a command line, and the waits that the end-to-end
// tests cannot afford to sit through.
#include <gtest/gtest.h>

#include "cmd/zarn-lxc/init.h"
#include "cmd/zarn-lxc/res.h"
#include "cmd/zarn-lxc/resources.h"
#include "cmd/zarn-lxc/start.h"
#include "cmd/zarn-lxc/stop.h"
#include "tests/support/scripted_system.h"

namespace zarn {
namespace {

using ::zarn::testing::Exit;
using ::zarn::testing::Lines;
using ::zarn::testing::Ok;
using ::zarn::testing::RunLine;
using ::zarn::testing::ScriptedSystem;

// lxc list takes the name as a regular expression; without the anchors a query for t1 would match
// t10 as well.
Lines StatusQuery(const std::string& name) {
  return {"/usr/bin/lxc", "list", "-c", "s4", "--format", "csv", "^" + name + "$"};
}
const Lines kIsActive{"lxc", "exec", "t1", "--", "systemctl", "is-active", "mariadb"};

// The option values a command line with these resource options gives.
cli::OptionValues Given(const ResourceOptions& resources) {
  // An empty string stands for an option that was not on the command line, so it gets no entry.
  cli::OptionValues values;
  for (const auto& [name, value] : {std::pair{"mem", resources.mem},
                                    {"mem-enforce", resources.mem_enforce},
                                    {"cpu", resources.cpu},
                                    {"hd", resources.hd}}) {
    if (!value.empty()) {
      values[name] = value;
    }
  }
  return values;
}

// Each test gets a fixture of its own, so scripted answers and recorded runs do not carry over
// from one test to the next.
class CommandTest : public ::testing::Test {
 protected:
  ScriptedSystem sys;
};

const IPv4Network kTenantNetwork{0x0a000301, 24};  // 10.0.3.1/24
const Lines kListing{"/usr/bin/lxc", "list", "--format", "json", "^t1$"};

TEST_F(CommandTest, StartWaitsThirtySecondsForTheDatabase) {
  // The container is listed as running already, so no start request is expected: the listing is
  // followed directly by the wait.
  sys.Answer(kListing, Ok(R"([{"name":"t1","status":"Running",)"
                          R"("expanded_devices":{"eth0":{"type":"nic","network":"lxdbr0"}},)"
                          R"("expanded_config":{"volatile.eth0.host_name":"veth1"},)"
                          R"("state":{"network":{"eth0":{"host_name":"veth1","addresses":[)"
                          R"({"family":"inet","scope":"global","address":"10.0.3.15"}]}}}}])"));
  // systemctl is-active exits with 3 for a unit that is not active. Given without a count, this
  // answer serves every poll.
  sys.Answer(kIsActive, Exit(3, "activating\n"));
  auto started = StartTenant("t1", kTenantNetwork);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "activation timeout: mariadb");
  // One listing, then thirty polls, with as many sleeps as polls. The sleeps are only counted, so
  // the test does not take thirty seconds.
  Lines expected{RunLine(Capture::kStdout, kListing)};
  for (int i = 0; i < 30; ++i) {
    expected.push_back(RunLine(Capture::kNone, kIsActive));
  }
  EXPECT_EQ(sys.runs(), expected);
  EXPECT_EQ(sys.sleeps(), 30);
  EXPECT_EQ(sys.printed(), "I: Start container...\nI: waiting for mariadb service activation.\n");
}

TEST_F(CommandTest, StartStopsAtAFailedStart) {
  sys.Answer(kListing, Ok(R"([{"name":"t1","status":"Stopped","state":null}])"));
  sys.Answer({"lxc", "start", "t1"}, Exit(1, "Error: Instance not found\n"));
  auto started = StartTenant("t1", kTenantNetwork);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "Error: Instance not found\n");
  // The two runs are the listing and the refused start.
  EXPECT_EQ(sys.runs().size(), 2u);  // no wait for the database
}

TEST_F(CommandTest, BadContainerNameRunsNothing) {
  // The handlers are called directly, so each must refuse the name itself; "1web" is bad because
  // it starts with a digit.
  const std::vector<std::pair<std::string, cli::Handler>> commands = {
      {"start", runStart}, {"stop", runStop}, {"res cfg", runResCfg}};
  for (const auto& [name, handler] : commands) {
    EXPECT_FALSE(handler({"1web"}, {})) << name;
  }
  // The name is init's second argument. A valid --hd is given so that the underscore in the name
  // is the only reason left to refuse.
  EXPECT_FALSE(runInit({"img", "web_01"}, {{"hd", "15GiB"}}));
  EXPECT_EQ(sys.transcript(), Lines{});
}

TEST_F(CommandTest, StopReportsTheStopRequestsOutput) {
  // The csv columns are s, the state, and 4, the IPv4 address; nothing after the comma means no
  // address.
  sys.Answer(StatusQuery("t1"), Ok("RUNNING,\n"));
  sys.Answer({"lxc", "stop", "t1"}, Exit(1, "Error: boom\n"));
  auto stopped = runStop({"t1"});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "Error: boom\n");
}

TEST_F(CommandTest, InitHandsTheOptionsToLxd) {
  const Lines create{"lxc", "init",
                     "img", "t1",
                     "-c",  "limits.memory=1GiB",
                     "-c",  "limits.memory.enforce=hard",
                     "-c",  "limits.cpu.allowance=50ms/100ms"};
  const Lines size{"lxc", "config", "device", "get", "t1", "root", "size"};
  // The count of 1 makes the first query find no t1, so that init may go on to create it. The
  // query after the creation gets the next answer and finds the container stopped.
  sys.Answer(StatusQuery("t1"), Ok(""), 1);
  sys.Answer(StatusQuery("t1"), Ok("STOPPED,\n"));
  sys.Answer(create, Ok("Creating t1\n"));
  // LXD reports no size for the root device, so the wanted one is expected to be set.
  sys.Answer(size, Ok("\n"));
  sys.Answer({"lxc", "config", "device", "set", "t1", "root", "size", "15GiB"}, Ok());
  // On a network that LXD does not address (a cluster's shared fabric) the
  // device gets the MAC filter and the port isolation only: no address.
  const Lines listing{"/usr/bin/lxc", "list", "--format", "json", "^t1$"};
  sys.Answer(listing, Ok(R"([{"name":"t1","status":"Stopped","state":null,
    "expanded_config":{"volatile.uuid":"u1","volatile.eth0.hwaddr":"00:16:3e:00:00:01"},
    "expanded_devices":{"eth0":{"type":"nic","network":"fabric"}}}])"));
  const Lines subnet{"lxc", "network", "get", "fabric", "ipv4.address"};
  sys.Answer(subnet, Ok("none\n"));
  // eth0 shows only among the expanded devices, which means it comes from a profile. Override
  // copies such a device into the container, where its keys can then be set; a plain set works
  // only on a device the container holds itself.
  const Lines filter{"lxc",
                     "config",
                     "device",
                     "override",
                     "t1",
                     "eth0",
                     "security.mac_filtering=true",
                     "security.port_isolation=true"};
  sys.Answer(filter, Ok());
  // The plan turns these into the values expected above: 1GB becomes 1GiB, 15GB becomes 15GiB, and
  // half a CPU becomes 50ms of every 100ms.
  auto plan = PlanCreation({"1GB", "hard", "0.5", "15GB"});
  ASSERT_TRUE(plan);
  auto created = InitTenant("img", "t1", *plan, "", kTenantNetwork);
  EXPECT_TRUE(created) << created.error().message;
  // Comparing the whole list also shows what is not run: there is no start among the commands, so
  // init leaves the container stopped.
  EXPECT_EQ(sys.runs(),
            (Lines{RunLine(Capture::kStdout, StatusQuery("t1")), RunLine(Capture::kStderr, create),
                   RunLine(Capture::kStdout, size),
                   RunLine(Capture::kStderr,
                           {"lxc", "config", "device", "set", "t1", "root", "size", "15GiB"}),
                   RunLine(Capture::kStdout, StatusQuery("t1")), RunLine(Capture::kStdout, listing),
                   RunLine(Capture::kStdout, subnet), RunLine(Capture::kStderr, filter)}));
}

TEST_F(CommandTest, ResCfgMemZeroRemovesTheLimitAndEnforcesSoftly) {
  const Lines unset{"lxc", "config", "unset", "t1", "limits.memory"};
  const Lines soft{"lxc", "config", "set", "t1", "limits.memory.enforce", "soft"};
  sys.Answer(unset, Ok());
  sys.Answer(soft, Ok());
  // The "hard" given here loses to the memory value 0: without a limit the enforcement goes back
  // to soft.
  EXPECT_TRUE(runResCfg({"t1"}, Given({"0", "hard", "", ""})));
  EXPECT_EQ(sys.runs(), (Lines{RunLine(Capture::kStderr, unset), RunLine(Capture::kStderr, soft)}));
}

// Each of the first three rows has one bad value: a CPU share written as a percentage, a memory
// size without a unit, a disk size without a unit.
TEST_F(CommandTest, BadOptionsChangeNothing) {
  // --mem, --mem-enforce, --cpu, --hd
  const ResourceOptions cases[] = {
      {"", "", "50%", "15GiB"},
      {"512", "", "", "15GiB"},
      {"", "", "", "15"},
      {"", "", "", ""},  // init needs --hd
  };
  for (const auto& options : cases) {
    EXPECT_FALSE(runInit({"img", "t1"}, Given(options)));
    // The row without any option is there for init alone, so it is not tried on res cfg.
    if (!options.hd.empty() || !options.cpu.empty() || !options.mem.empty()) {
      EXPECT_FALSE(runResCfg({"t1"}, Given(options)));
    }
  }
  // An empty transcript shows that the options are judged before the first command reaches LXD.
  EXPECT_EQ(sys.transcript(), Lines{});
}

}  // namespace
}  // namespace zarn
