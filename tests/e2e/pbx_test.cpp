// pbxcfg gen and del, the real binary with a private bridge interface and a
// stand-in LXD client that keeps what was pushed.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

using ::testing::IsEmpty;
using ::testing::MatchesRegex;

const std::string kTarget = "/etc/asterisk/quenta/sip__35-1-proxycfg.conf";

std::string Usage(const std::string& command) {
  return "Usage:\n"
         "  zarn-lxc pbxcfg " +
         command +
         " <container> [flags]\n"
         "\n"
         "Aliases:\n"
         "  " +
         command + (command == "gen" ? ", genenerate" : ", delete") +
         "\n"
         "\n"
         "Flags:\n"
         "  -h, --help   help for " +
         command + "\n";
}

// What the parser writes when one of these commands fails.
std::string UsageFailure(const std::string& command, const std::string& message) {
  return Usage(command) + "\n" + message + "\n";
}

// A host whose bridge lxdbr0 has 10.0.3.1, with the FQDN pbx.example.net and
// an LXD client that keeps a copy of the pushed file, its mode and its own
// arguments, and exits with the status given to Lxc().
class PbxHost {
 public:
  explicit PbxHost(std::vector<std::string> bridge = {"10.0.3.1/24"}) : bridge_(std::move(bridge)) {
    sandbox.Fqdn("pbx.example.net");
    Lxc(0);
  }

  void Lxc(int status) {
    std::string dir = ShellQuote(sandbox.dir());
    sandbox.StandIn("/usr/bin/lxc", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir +
                                        "/lxc-args\ncp \"$3\" " + dir +
                                        "/pushed\nstat -c %a \"$3\" > " + dir +
                                        "/pushed-mode\nexit " + std::to_string(status) + "\n");
  }
  std::string Pushed() const { return Slurp(sandbox.dir() + "/pushed"); }
  std::string PushedMode() const { return Slurp(sandbox.dir() + "/pushed-mode"); }
  std::string LxcArgs() const { return Slurp(sandbox.dir() + "/lxc-args"); }
  std::string PushArgsPattern(const std::string& name) const {
    return "file\npush\n" + sandbox.tmpdir() + "/zarn-host\\*[0-9]{9}\n" + name + kTarget + "\n";
  }

  // Runs `script` with sh in the sandbox and in a private network namespace
  // with the bridge; the tool is "$0", `args` follow. The bridge is a real
  // bridge, as LXD makes it: dummy interfaces need a kernel module that not
  // every test machine has.
  RunOutput Shell(const std::string& script, const std::vector<std::string>& args = {}) const {
    std::string net =
        "ip link set lo up && ip link add lxdbr0 type bridge && ip link set lxdbr0 up";
    for (const auto& cidr : bridge_) {
      net += " && ip addr add " + ShellQuote(cidr) + " dev lxdbr0";
    }
    std::vector<std::string> argv{
        "unshare", "--net", "/bin/sh", "-c", net + " || exit 99\n" + script, ZARN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox.Exec(argv);
  }
  RunOutput Run(const std::vector<std::string>& args) const {
    return Shell("exec \"$0\" \"$@\"", args);
  }
  // The tool under umask 077, so that only an explicit mode gives 0644.
  RunOutput RunStrict(const std::vector<std::string>& args) const {
    return Shell("umask 077; exec \"$0\" \"$@\"", args);
  }

  Sandbox sandbox;

 private:
  std::vector<std::string> bridge_;
};

TEST(PbxcfgTest, GenPushesTheProxySettingsWithMode0644) {
  PbxHost host;

  RunOutput run = host.RunStrict({"pbxcfg", "gen", "web01"});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  std::string pushed = host.Pushed();
  EXPECT_EQ(pushed,
            "[general](+)\n"
            "outboundproxy=10.0.3.1,force\n"
            "fromdomain=web01.pbx.example.net\n"
            "[proxy-cfg](!)\n");
  EXPECT_EQ(pushed.size(), 62u + std::string("10.0.3.1").size() + std::string("web01").size() +
                               std::string("pbx.example.net").size());
  EXPECT_EQ(host.PushedMode(), "644\n");
  EXPECT_THAT(host.LxcArgs(), MatchesRegex(host.PushArgsPattern("web01")));
  EXPECT_THAT(host.sandbox.Leftovers(), IsEmpty());
}

TEST(PbxcfgTest, DelPushesTheNeutralSettingsWithoutBridgeAddressOrFqdn) {
  PbxHost host(std::vector<std::string>{});  // lxdbr0 without any IPv4 address
  host.sandbox.StandIn("/bin/hostname", "#!/bin/sh\nexit 1\n");

  RunOutput run = host.RunStrict({"pbxcfg", "delete", "web01"});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(host.Pushed(), "[general](+)\n[proxy-cfg](!)\n");
  EXPECT_EQ(host.PushedMode(), "644\n");
  EXPECT_THAT(host.LxcArgs(), MatchesRegex(host.PushArgsPattern("web01")));
  EXPECT_THAT(host.sandbox.Leftovers(), IsEmpty());
}

TEST(PbxcfgTest, FailuresComeAfterTheUsageBlockAndLeaveNoTemporaryFile) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> bridge;
    std::function<void(PbxHost&)> setup;
    std::string err;
    bool pushed;  // whether the LXD client ran
  };
  const std::string bad_name =
      "invalid container name \"web_01\": a name has 1 to 64 letters, digits and hyphens, begins "
      "with a letter and ends with a letter or a digit";
  const Case cases[] = {
      {"no IPv4 on the bridge",
       {"pbxcfg", "gen", "web01"},
       {},
       [](PbxHost&) {},
       UsageFailure("gen", "no IPv4 configured for lxdbr0"),
       false},
      {"FQDN lookup fails",
       {"pbxcfg", "gen", "web01"},
       {"10.0.3.1/24"},
       [](PbxHost& h) { h.sandbox.StandIn("/bin/hostname", "#!/bin/sh\nexit 3\n"); },
       UsageFailure("gen", "exit status 3"),
       false},
      {"push fails on gen",
       {"pbxcfg", "gen", "web01"},
       {"10.0.3.1/24"},
       [](PbxHost& h) { h.Lxc(1); },
       UsageFailure("gen", "exit status 1"),
       true},
      {"push fails on del",
       {"pbxcfg", "del", "web01"},
       {"10.0.3.1/24"},
       [](PbxHost& h) { h.Lxc(2); },
       UsageFailure("del", "exit status 2"),
       true},
      {"no temporary directory",
       {"pbxcfg", "del", "web01"},
       {"10.0.3.1/24"},
       [](PbxHost& h) { h.sandbox.Env("TMPDIR", h.sandbox.tmpdir() + "/missing"); },
       UsageFailure("del", "failed to create a temporary file"),
       false},
      {"invalid name on gen",
       {"pbxcfg", "gen", "web_01"},
       {"10.0.3.1/24"},
       [](PbxHost&) {},
       UsageFailure("gen", bad_name),
       false},
      {"invalid name on del",
       {"pbxcfg", "del", "web_01"},
       {"10.0.3.1/24"},
       [](PbxHost&) {},
       UsageFailure("del", bad_name),
       false},
      {"no container on del",
       {"pbxcfg", "del"},
       {"10.0.3.1/24"},
       [](PbxHost&) {},
       UsageFailure("del", "accepts 1 arg(s), received 0"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PbxHost host(c.bridge);
    c.setup(host);

    RunOutput run = host.Run(c.args);

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(host.LxcArgs().empty(), !c.pushed);
    EXPECT_THAT(host.sandbox.Leftovers(), IsEmpty());
  }
}

TEST(PbxcfgTest, AFailedWriteLeavesNoTemporaryFile) {
  PbxHost host;
  host.sandbox.Tmpfs(host.sandbox.tmpdir(), "size=4k");

  // Inside one namespace: fill the temporary directory, run the tool, list
  // what is left.
  RunOutput run = host.Shell(
      "cat /dev/zero > \"$TMPDIR/fill\" 2>/dev/null; \"$0\" pbxcfg gen web01; "
      "echo \"status $?\"; ls \"$TMPDIR\"");

  EXPECT_EQ(run.out, "status 1\nfill\n");
  std::string usage = Usage("gen") + "\n";
  EXPECT_EQ(run.err.substr(0, usage.size()), usage);
  EXPECT_THAT(run.err.substr(std::min(usage.size(), run.err.size())),
              MatchesRegex("write " + host.sandbox.tmpdir() +
                           "/zarn-host\\*[0-9]{9}: no space left on device\n"));
  EXPECT_EQ(host.LxcArgs(), "");
}

}  // namespace
}  // namespace zarn::testing
