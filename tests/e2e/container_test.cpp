// start, stop, init, res cfg and res inf of the real binary against the LXD
// client simulator: the exact client calls, what the operator sees, and what
// LXD is left with. The binary really pauses one second per poll, so only a
// few cases here wait; the unit tests cover the polling bounds.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"
#include "tests/support/lxcsim.h"
#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

// Columns s and 4 give the state and the IPv4 addresses. LXD reads the last word as a regular
// expression, so the anchors keep a question about t1 from being answered by t10. The stop, init
// and res cfg tests expect this form, while start is followed through Listing.
Argv Status(const std::string& name) {
  return {"/usr/bin/lxc", "list", "-c", "s4", "--format", "csv", "^" + name + "$"};
}
// How start follows a container: LXD's JSON listing of it.
Argv Listing(const std::string& name) {
  // The same anchored filter as in Status. The first case of StartAndStopOfNoContainer depends on
  // it: with only t10 running, start t1 must report that the container is not found.
  return {"/usr/bin/lxc", "list", "--format", "json", "^" + name + "$"};
}
// Run inside the container. systemctl is-active exits with 0 only once the unit is active, so each
// further poll of the database shows up as one more of these calls.
Argv IsActive(const std::string& name) {
  return {"lxc", "exec", name, "--", "systemctl", "is-active", "mariadb"};
}
// The first call of any quota work. What it returns decides what follows: no further call when the
// size is already the wanted one, a device set when the container has a root device with another
// size, or AddRoot when it has none.
Argv SizeQuery(const std::string& name) {
  return {"lxc", "config", "device", "get", name, "root", "size"};
}
// Expected where the simulated container has no root device of its own. The size must be given as
// LXD receives it, after the tool's conversion: 15GB on the command line is 15GiB here.
Argv AddRoot(const std::string& name, const std::string& size) {
  return {"lxc",  "config", "device",       "add",    name,
          "root", "disk",   "pool=default", "path=/", "size=" + size};
}

class ContainerE2E : public ::testing::Test {
 protected:
  // The tenant network the simulator's addresses lie in.
  ContainerE2E() { box.Bridge({"10.0.3.1/24"}); }
  // Declared before lxc because lxc is initialized from it. Members are built in declaration order
  // and destroyed in reverse, so the sandbox exists for as long as the simulator uses it.
  Sandbox box;
  LxcSim lxc{box};
};

// ---- start ----

TEST_F(ContainerE2E, StartOfARunningContainerOnlyChecksTheDatabase) {
  // The container is running and has an address from the outset, so a single listing is enough: no
  // start call is made and no line about waiting for an IP is printed.
  lxc.Write(R"({"containers": {"t1": {"state": "RUNNING", "ipv4": ["10.0.3.15"]}}})");
  auto run = box.Run({"start", "t1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            Lines({"I: Start container...", "I: waiting for mariadb service activation."}));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(lxc.Calls(), (std::vector<Argv>{Listing("t1"), IsActive("t1")}));
}

// The polls follow from the state: ip_after 2 withholds the address from two listings after the
// start, so the third one ends the wait, and unit_after 1 makes the first is-active fail and the
// second succeed. The first listing, before the start, only finds the container stopped.
TEST_F(ContainerE2E, StartWaitsForTheAddressAndTheDatabase) {
  // First start after init: LXD's progress text must not reach the operator.
  lxc.Write(R"({"containers": {"t1": {
      "state": "STOPPED", "ipv4": ["10.0.3.15"], "started": false,
      "ip_after": 2, "unit_after": {"mariadb": 1}}}})");
  auto run = box.Run({"start", "t1"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The IP line is printed once per poll, the successful one included, hence three. The mariadb
  // line appears once although the unit is asked about twice.
  EXPECT_EQ(run.out, Lines({"I: Start container...", "I: Container is not running. Run it!",
                            "I: waiting for container IP...", "I: waiting for container IP...",
                            "I: waiting for container IP...",
                            "I: waiting for mariadb service activation."}));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(lxc.Calls(), (std::vector<Argv>{Listing("t1"),
                                            {"lxc", "start", "t1"},
                                            Listing("t1"),
                                            Listing("t1"),
                                            Listing("t1"),
                                            IsActive("t1"),
                                            IsActive("t1")}));
  EXPECT_EQ(lxc.Container("t1")["state"].get<std::string>(), "RUNNING");
}

TEST_F(ContainerE2E, FailedStartShowsTheClientsOutputLiterally) {
  // A CPU allowance of 0 lets LXD create the container but not start it.
  lxc.Write(R"({"containers": {"t1": {"state": "STOPPED", "started": false,
                                      "config": {"limits.cpu.allowance": "0ms/100ms"}}}})");
  auto run = box.Run({"start", "t1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, Lines({"I: Start container...", "I: Container is not running. Run it!",
                            "I: Start failed"}));
  // The client's message goes to stderr unchanged, with its own line break, and the tool ends it
  // with another, which gives the empty line at the end. The tool's own "Start failed" goes to
  // stdout.
  EXPECT_EQ(run.err, kRemapping +
                         "Error: Failed to run: /usr/bin/lxd forkstart t1 /var/lib/lxd/containers "
                         "/var/log/lxd/t1/lxc.conf: exit status 1\n"
                         "Try `lxc info --show-log t1` for more info\n\n");
  // The listing and the refused start. A failed start is not followed by any polling.
  EXPECT_EQ(lxc.Calls().size(), 2u);
}

TEST_F(ContainerE2E, StartAndStopOfNoContainer) {
  struct Case {
    std::string state;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // Also selects how stderr is compared: with 0 calls the name itself was refused, and only the
    // beginning of that message is checked.
    size_t calls;
  };
  // Four ways to have no container: only a longer name exists, none exists, the client itself
  // fails (daemon false), and a name beginning with a digit, which is refused before the progress
  // line is printed or the client is called.
  const Case cases[] = {
      {R"({"containers": {"t10": {"state": "RUNNING", "ipv4": ["10.0.3.15"]}}})",
       {"start", "t1"},
       "I: Start container...\n",
       "container not found\n",
       1},
      {"{}", {"stop", "t1"}, "I: Stop container...\n", "container not found\n", 1},
      {R"({"daemon": false})", {"start", "t1"}, "I: Start container...\n", "exit status 1\n", 1},
      {"{}", {"stop", "1web"}, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    lxc.Write(c.state);
    // The cases share one simulator, whose record of calls would otherwise still hold those of the
    // case before.
    lxc.ClearCalls();
    auto run = box.Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    if (c.calls > 0) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_TRUE(run.err.starts_with("invalid container name")) << run.err;
    }
    EXPECT_EQ(lxc.Calls().size(), c.calls);
  }
}

// An empty address list never ends the wait, so this test runs through the full limit and takes
// about half a minute at one second per poll.
TEST_F(ContainerE2E, StartGivesUpAfterThirtyPolls) {
  lxc.Write(R"({"containers": {"t1": {"state": "STOPPED", "ipv4": []}}})");
  auto run = box.Run({"start", "t1"});
  EXPECT_EQ(run.status, 1);
  std::string out = Lines({"I: Start container...", "I: Container is not running. Run it!"});
  for (int i = 0; i < 30; ++i) {
    out += "I: waiting for container IP...\n";
  }
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(run.err, "getting IP timeout\n");
  EXPECT_EQ(lxc.Calls().size(), 32u);  // first report, start, 30 polls
  EXPECT_EQ(lxc.Container("t1")["state"].get<std::string>(), "RUNNING");  // not undone
}

// ---- stop ----

TEST_F(ContainerE2E, StopFollowsTheFirstReport) {
  // container and fail are pieces of JSON that the loop puts into the simulator's state. fail maps
  // a client command line, such as "stop t1", to the exit status and stderr it is to give.
  struct Case {
    std::string name;
    std::string container;
    std::string fail;
    int status;
    std::string out;
    std::string err;
    std::vector<Argv> calls;
  };
  const Argv stop{"lxc", "stop", "t1"};
  const std::string already = "Error: The instance is already stopped\n";
  const std::string try_log = "Try `lxc info --show-log t1` for more info\n";
  // A container already stopped needs one status query and no stop. Otherwise the stop is followed
  // by polls: with stop_after 2, two of them still see it running and the third sees it stopped,
  // so there are three waiting lines and four status queries in all. A refused stop is not polled.
  const Case cases[] = {
      {"stopped", R"({"state": "STOPPED"})", "{}", 0, "I: Stop container...\n", "", {Status("t1")}},
      {"running",
       R"({"state": "RUNNING", "ipv4": ["10.0.3.15"]})",
       "{}",
       0,
       Lines({"I: Stop container...", "I: waiting for container stop..."}),
       "",
       {Status("t1"), stop, Status("t1")}},
      {"running, reported stopped at the third poll",
       R"({"state": "RUNNING", "stop_after": 2})",
       "{}",
       0,
       Lines({"I: Stop container...", "I: waiting for container stop...",
              "I: waiting for container stop...", "I: waiting for container stop..."}),
       "",
       {Status("t1"), stop, Status("t1"), Status("t1"), Status("t1")}},
      {"stop refused",
       R"({"state": "RUNNING"})",
       R"({"stop t1": {"status": 1, "stderr": )" + JsonQuote(already + try_log) + "}}",
       1,
       Lines({"I: Stop container...", "I: Stop failed"}),
       already + try_log + "\n",
       {Status("t1"), stop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message in fail contains line breaks, which JSON does not allow raw inside a string.
    // That is why the case passes it through JsonQuote before it is joined in here.
    lxc.Write(R"({"containers": {"t1": )" + c.container + R"(}, "fail": )" + c.fail + "}");
    lxc.ClearCalls();
    auto run = box.Run({"stop", "t1"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(lxc.Calls(), c.calls);
  }
}

// ---- init ----

// init reserves the container's address in the tool's own table: against
// the private database.
class ContainerInitE2E : public WithKamailio {
 protected:
  // host must come first, since box and lxc are references into it. They carry the names used in
  // ContainerE2E, so the test bodies read the same with either fixture.
  Host host;
  Sandbox& box = host.box();
  const LxcSim& lxc = host.lxc();
};

// What pins a new container's device to `address` and filters it, after
// the listing of the container made.
std::vector<Argv> PinCalls(const std::string& name, const std::string& address) {
  // Seven calls in a fixed order: the new container, the bridge's addresses and DHCP ranges, the
  // containers and leases that exist, and last the override that writes the address. Tests that
  // count the calls of an init rely on this number.
  return {Listing(name),
          {"lxc", "network", "get", "lxdbr0", "ipv4.address"},
          {"lxc", "network", "get", "lxdbr0", "ipv6.address"},
          {"lxc", "network", "get", "lxdbr0", "ipv4.dhcp.ranges"},
          {"/usr/bin/lxc", "list", "--format", "json"},
          {"lxc", "network", "list-leases", "lxdbr0", "--format", "json"},
          {"lxc", "config", "device", "override", name, "eth0", "ipv4.address=" + address,
           "security.mac_filtering=true", "security.ipv4_filtering=true",
           "security.port_isolation=true"}};
}

TEST_F(ContainerInitE2E, InitCreatesWithLimitsAndSetsTheQuota) {
  auto run = box.Run({"init", "img", "t1", "--mem", "1GB", "--mem-enforce", "hard", "--cpu", "0.5",
                      "--hd", "15GB"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "I: Init container...\n");
  EXPECT_EQ(run.err, "");
  // Each option appears converted: 1GB becomes 1GiB, 15GB becomes 15GiB, and half a CPU becomes
  // 50ms of every 100ms. The first Status finds the name free. The quota is a separate step after
  // the creation, as the init call carries only the -c keys.
  std::vector<Argv> expected{
      Status("t1"),
      {"lxc", "init", "img", "t1", "-c", "limits.memory=1GiB", "-c", "limits.memory.enforce=hard",
       "-c", "limits.cpu.allowance=50ms/100ms"},
      SizeQuery("t1"),
      AddRoot("t1", "15GiB"),
      Status("t1")};
  for (auto& call : PinCalls("t1", "10.0.3.100")) {
    expected.push_back(std::move(call));
  }
  EXPECT_EQ(lxc.Calls(), expected);
  Json t1 = lxc.Container("t1");
  EXPECT_EQ(t1["state"].get<std::string>(), "STOPPED");
  EXPECT_EQ(t1["config"]["limits.memory"].get<std::string>(), "1GiB");
  EXPECT_EQ(t1["root"]["size"].get<std::string>(), "15GiB");
  EXPECT_EQ(t1["root"]["pool"].get<std::string>(), "default");
  EXPECT_EQ(t1["root"]["path"].get<std::string>(), "/");
  EXPECT_EQ(t1["devices"]["eth0"]["ipv4.address"].get<std::string>(), "10.0.3.100");
  // init leaves the container stopped and never starts it on the way, not even to set the quota or
  // the address.
  EXPECT_EQ(t1["starts"].get<int>(), 0);
}

TEST_F(ContainerInitE2E, InitHandsFractionsToLxdAsWholeMiB) {
  // LXD refuses 1.5GiB and 0.50GiB; the simulator does too.
  auto run = box.Run({"init", "img", "t1", "--mem", "1.5GB", "--hd", "512MB"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto calls = lxc.Calls();
  // Five calls up to the second Status and seven from PinCalls. This is an ASSERT because the
  // lines below index into the list.
  ASSERT_EQ(calls.size(), 12u);
  // 1.5 * 1024 = 1536, a whole number of MiB.
  EXPECT_EQ(calls[1], (Argv{"lxc", "init", "img", "t1", "-c", "limits.memory=1536MiB"}));
  EXPECT_EQ(calls[3], AddRoot("t1", "512MiB"));
  EXPECT_EQ(lxc.Container("t1")["root"]["size"].get<std::string>(), "512MiB");
}

TEST_F(ContainerInitE2E, InitOptionsAndFailures) {
  struct Case {
    std::vector<std::string> options;
    std::string out;
    std::string err;
    Argv create;  // the init call; empty: none made
  };
  // A missing --hd or a malformed --cpu is refused before the progress line and before any client
  // call. A memory limit of 0 sets no limit and turns hard into soft, and --mem-enforce without
  // --mem is dropped. A value such as medium is passed on, so the refusal shown is LXD's.
  const Case cases[] = {
      {{}, "", "wrong --hd parameter format (unknown suffix)\n", {}},
      {{"--hd", "15GiB", "--cpu", "50%"}, "", "wrong --cpu parameter format\n", {}},
      {{"--hd", "15GiB"}, "I: Init container...\n", "", {"lxc", "init", "img", "t2"}},
      {{"--mem", "0", "--mem-enforce", "hard", "--hd", "15GiB"},
       "I: Init container...\n",
       "",
       {"lxc", "init", "img", "t2", "-c", "limits.memory.enforce=soft"}},
      {{"--mem-enforce", "hard", "--hd", "15GiB"},
       "I: Init container...\n",
       "",
       {"lxc", "init", "img", "t2"}},
      {{"--mem", "1GB", "--mem-enforce", "medium", "--hd", "15GiB"},
       "I: Init container...\n",
       "failed to initialize container: Error: Failed creating instance record: Invalid value "
       "\"medium\" (not one of [soft hard])\n\n",
       {"lxc", "init", "img", "t2", "-c", "limits.memory=1GiB", "-c",
        "limits.memory.enforce=medium"}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& word : c.options) {
      shown += word + " ";
    }
    SCOPED_TRACE(shown);
    // Cases that succeed leave t2 behind, and the next one would then fail because the container
    // already exists.
    lxc.Write(R"({"containers": {}})");
    lxc.ClearCalls();
    std::vector<std::string> args{"init", "img", "t2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto run = box.Run(args);
    // Text on stderr and exit status 1 go together in these cases, so the status needs no field of
    // its own.
    EXPECT_EQ(run.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    auto calls = lxc.Calls();
    if (c.create.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      // calls[0] is the query whether the name is taken and calls[1] the creation. What follows a
      // successful creation is covered by the tests above.
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[1], c.create);
    }
  }
}

TEST_F(ContainerInitE2E, InitOfAnExistingNameOrAMissingImage) {
  // Listing the images is what makes nope a missing one. The states written in
  // InitOptionsAndFailures have no images key, and img is accepted there.
  lxc.Write(R"({"images": {"img": {}}, "containers": {"t1": {}}})");
  auto exists = box.Run({"init", "img", "t1", "--hd", "15GiB"});
  EXPECT_EQ(exists.status, 1);
  EXPECT_EQ(exists.out, "I: Init container...\n");
  EXPECT_EQ(exists.err, "container already exists\n");
  // A taken name ends the run at the first query, so the existing container is not touched.
  EXPECT_EQ(lxc.Calls(), std::vector<Argv>{Status("t1")});

  auto no_image = box.Run({"init", "nope", "t2", "--hd", "15GiB"});
  EXPECT_EQ(no_image.status, 1);
  EXPECT_EQ(no_image.err, "failed to initialize container: Error: Image not found\n\n");
  EXPECT_FALSE(lxc.State()["containers"].contains("t2"));
}

// ---- res cfg ----

TEST_F(ContainerE2E, ResCfgChangesLimitsLiveAndAddsTheQuota) {
  lxc.Write(R"({"containers": {"t1": {"state": "RUNNING", "ipv4": ["10.0.3.15"],
                                      "config": {"limits.memory": "1GiB"}}}})");
  auto run = box.Run({"res", "cfg", "t1", "--mem", "2GB", "--cpu", "1", "--hd", "20GB"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  auto calls = lxc.Calls();
  ASSERT_EQ(calls.size(), 7u);
  // The two keys in either order, then the quota.
  std::vector<Argv> keys{calls[0], calls[1]};
  // Sorting puts limits.cpu.allowance before limits.memory whichever was set first, so the
  // expected list can be written in one order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<Argv>{
                      {"lxc", "config", "set", "t1", "limits.cpu.allowance", "100ms/100ms"},
                      {"lxc", "config", "set", "t1", "limits.memory", "2GiB"}}));
  // This part has a fixed order: the quota is written first, then the state is queried, and the
  // running container is restarted once at the end. One CPU is the full 100ms of each 100ms
  // period.
  EXPECT_EQ(std::vector<Argv>(calls.begin() + 2, calls.end()),
            (std::vector<Argv>{SizeQuery("t1"),
                               AddRoot("t1", "20GiB"),
                               Status("t1"),
                               Listing("t1"),
                               {"lxc", "restart", "t1"}}));
  Json t1 = lxc.Container("t1");
  EXPECT_EQ(t1["config"]["limits.memory"].get<std::string>(), "2GiB");
  EXPECT_EQ(t1["config"]["limits.cpu.allowance"].get<std::string>(), "100ms/100ms");
  EXPECT_EQ(t1["root"]["size"].get<std::string>(), "20GiB");
  EXPECT_EQ(t1.value("restarts", 0), 1);
}

// The container has its own root device here, so a new size is a device set instead of AddRoot.
// 3.5GiB is sent as 3.5 * 1024 = 3584MiB.
TEST_F(ContainerE2E, ResCfgLeavesAnUnchangedQuotaAlone) {
  lxc.Write(R"({"containers": {"t1": {"state": "RUNNING", "ipv4": ["10.0.3.15"],
      "root": {"pool": "default", "path": "/", "size": "15GiB"}}}})");
  auto changed = box.Run({"res", "cfg", "t1", "--hd", "3.5GiB"});
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(lxc.Calls(),
            (std::vector<Argv>{SizeQuery("t1"),
                               {"lxc", "config", "device", "set", "t1", "root", "size", "3584MiB"},
                               Status("t1"),
                               Listing("t1"),
                               {"lxc", "restart", "t1"}}));
  lxc.ClearCalls();
  // Both spellings come to the 3584MiB already stored. Each run therefore makes only its size
  // query, with no write and no restart.
  for (const char* same : {"3.5GiB", "3584MiB"}) {
    auto again = box.Run({"res", "cfg", "t1", "--hd", same});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out + again.err, "");
  }
  EXPECT_EQ(lxc.Calls(), (std::vector<Argv>{SizeQuery("t1"), SizeQuery("t1")}));
  // Still the one restart from the first change, as the state is not rewritten in between.
  EXPECT_EQ(lxc.Container("t1").value("restarts", 0), 1);
}

TEST_F(ContainerE2E, ResCfgRemovalsAndFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
    std::vector<Argv> calls;
  };
  // Status is queried only after a quota was written: the cases that change limits alone do not
  // have it, nor does the one where LXD refuses xGiB. A size without a suffix is refused before
  // any call, so the valid --mem beside it is not applied either. A quota of 0GB is sent as 10GiB.
  const Case cases[] = {
      {{"t1", "--mem", "0"},
       0,
       "",
       {{"lxc", "config", "unset", "t1", "limits.memory"},
        {"lxc", "config", "set", "t1", "limits.memory.enforce", "soft"}}},
      // Removing a key that is not set fails in LXD and is ignored.
      {{"t1", "--mem-enforce", "0"},
       0,
       "",
       {{"lxc", "config", "unset", "t1", "limits.memory.enforce"}}},
      {{"t1"}, 0, "", {}},
      {{"t1", "--hd", "0GB"},
       0,
       "",
       {SizeQuery("t1"),
        {"lxc", "config", "device", "set", "t1", "root", "size", "10GiB"},
        Status("t1")}},
      {{"t9", "--cpu", "1"},
       1,
       "failed to configure limits.cpu.allowance=100ms/100ms for container t9: Error: Instance "
       "not found\n\n",
       {{"lxc", "config", "set", "t9", "limits.cpu.allowance", "100ms/100ms"}}},
      {{"t1", "--mem", "1GB", "--hd", "15"}, 1, "wrong --hd parameter format\n", {}},
      {{"t1", "--hd", "xGiB"},
       1,
       "failed to configure storage quota xGiB for container t1: Error: Invalid devices: Device "
       "validation failed for \"root\": Invalid value for device option \"size\": Invalid value: "
       "xGiB\n\n",
       {SizeQuery("t1"), {"lxc", "config", "device", "set", "t1", "root", "size", "xGiB"}}},
  };
  for (const auto& c : cases) {
    // The option names the case, or the container where a case has no option.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    // Every case starts from the same limit and the same 15GiB quota, since the runs before it may
    // have removed or changed them.
    lxc.Write(R"({"containers": {"t1": {"state": "STOPPED", "config": {"limits.memory": "1GiB"},
        "root": {"pool": "default", "path": "/", "size": "15GiB"}}}})");
    lxc.ClearCalls();
    std::vector<std::string> args{"res", "cfg"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = box.Run(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    // Keys are set in no particular order.
    auto calls = lxc.Calls();
    auto expected = c.calls;
    // Both sides are sorted, so this compares which calls were made and how often, not their
    // order. The order of the quota steps is checked in the two tests above.
    std::sort(calls.begin(), calls.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls, expected);
  }
  Json t1 = lxc.Container("t1");
  EXPECT_EQ(t1.value("restarts", 0), 0);  // stopped: never restarted
}

// No state is written for t1 and no client call is expected: the command prints its hint without
// looking the container up, and exits with 0.
TEST_F(ContainerE2E, ResInfPointsToLxc) {
  auto run = box.Run({"res", "inf", "t1"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Not implemented yet. Use 'lxc config show t1' instead\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(lxc.Calls().empty());
}

}  // namespace
}  // namespace zarn::testing
