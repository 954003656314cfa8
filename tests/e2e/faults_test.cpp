// Faults of the host around the tool: a missing or killed LXD client, a
// database that is not there. Each gives one clear error line and exit
// status 1, and nothing runs after the fault.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;

struct FaultCase {
  std::string name;
  std::string lxc;  // the script over /usr/bin/lxc; "" leaves it not executable
  std::vector<std::string> args;
  std::string error;  // a part of the one error line
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

class LxcFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LxcFault, OneErrorLineAndNothingElse) {
  const auto& c = GetParam();
  Sandbox box;
  box.Fqdn("pbx.example.net");
  box.Bridge({"10.0.3.1/24"});
  std::string script = box.StandIn("/usr/bin/lxc", c.lxc.empty() ? "not a program\n" : c.lxc);
  if (c.lxc.empty()) {
    ::chmod(script.c_str(), 0644);
  }
  auto run = box.Run(c.args);
  EXPECT_EQ(run.status, 1);
  ASSERT_FALSE(run.err.empty());
  ASSERT_EQ(run.err.back(), '\n');
  // The error is the last line; only the gen and del commands put their
  // usage block before it.
  const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
  EXPECT_THAT(last, HasSubstr(c.error));
  if (c.args[0] != "pbxcfg") {
    EXPECT_EQ(last, run.err);
  }
  EXPECT_TRUE(box.Leftovers().empty());
}

const char kKilled[] = "#!/bin/sh\nkill -KILL $$\n";

INSTANTIATE_TEST_SUITE_P(
    Faults, LxcFault,
    ::testing::Values(FaultCase{"StartClientMissing", "", {"start", "c1"}, "/usr/bin/lxc"},
                      FaultCase{"StopClientKilled", kKilled, {"stop", "c1"}, "signal: killed"},
                      FaultCase{"ConfigClientKilled",
                                kKilled,
                                {"config", "c1"},
                                "container either doesn't exist or not running or no IP"},
                      FaultCase{"InitClientMissing",
                                "",
                                {"init", "img", "c1", "--hd", "1GB"},
                                "failed to initialize container: "},
                      FaultCase{
                          "PushClientKilled", kKilled, {"pbxcfg", "del", "c1"}, "signal: killed"}),
    [](const auto& info) { return info.param.name; });

// No database server behind the socket: every command that needs one says
// so and leaves everything else alone.
TEST(DatabaseFault, MissingServerIsOneClearError) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"kamcfg", "del", "c1"},
                                               {"did", "export"},
                                               {"delete", "c1"},
                                               {"did", "import", "/dev/null"}}) {
    Sandbox box;
    box.Fqdn("pbx.example.net");
    box.Overlay("/var/run/mysqld");  // an empty directory: no socket
    std::string log = box.dir() + "/calls";
    for (const char* program : {"/usr/bin/lxc", "/usr/sbin/kamcmd", "/usr/bin/systemctl"}) {
      box.StandIn(program, std::string("#!/bin/sh\necho \"$0 $*\" >> ") + ShellQuote(log) + "\n");
    }
    auto run = box.Run(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_THAT(run.err, HasSubstr("/var/run/mysqld/mysqld.sock")) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(Slurp(log), "") << args[0] << ": nothing may run without the database";
  }
}

}  // namespace
}  // namespace zarn::testing
