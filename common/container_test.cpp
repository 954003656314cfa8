/*
 * Checks the container operations against a scripted system instead of a real LXD. Each test
 * queues answers for exact lxc command lines, calls an operation and compares the commands run,
 * the lines printed and the pauses made with an expected transcript, or checks the result alone.
 * Answers queued for the same command line are used up in order and the last one keeps serving, so
 * the order of the Answer calls is part of the scenario. Small helpers build the command lines and
 * LXD's replies, and tables of cases drive the start, stop, size and quota tests. Command lines
 * are compared word for word, so a changed argument in an operation needs the same change in its
 * helper here.
 */
#include "common/container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/host/convert.h"
#include "tests/support/scripted_system.h"

namespace zarn {
namespace {

using ::zarn::testing::Exit;
using ::zarn::testing::Lines;
using ::zarn::testing::Ok;
using ::zarn::testing::RunLine;
using ::zarn::testing::ScriptedSystem;

// ---- what the code says to the client, in the transcript's form ----

Lines StatusQuery(const std::string& name) {
  // lxc takes the filter as a regular expression, so the name is anchored at both ends: a bare c1
  // would match c10 as well, and the first line of the output could then belong to another
  // container.
  return {"/usr/bin/lxc", "list", "-c", "s4", "--format", "csv", "^" + name + "$"};
}
std::string StatusRun(const std::string& name) {
  // The captured stream is part of the transcript line, so an operation that reads the wrong
  // stream fails the comparison even when its command line is right.
  return RunLine(Capture::kStdout, StatusQuery(name));
}
Lines StartRequest(const std::string& name) {
  // Requests that change a container go through plain lxc, while the listings name /usr/bin/lxc.
  // The scripted answers are keyed by the exact words, so the two spellings are not
  // interchangeable.
  return {"lxc", "start", name};
}
Lines StopRequest(const std::string& name) {
  return {"lxc", "stop", name};
}
Lines RestartRequest(const std::string& name) {
  return {"lxc", "restart", name};
}
// The JSON listing of one container; the answer of a running one whose
// device is the profile's, or (`pinned`) pinned and secured.
Lines ListingQuery(const std::string& name) {
  // Start and restart need this form rather than the status line, because it carries the devices
  // of the container as well as its state.
  return {"/usr/bin/lxc", "list", "--format", "json", "^" + name + "$"};
}
std::string ListingRun(const std::string& name) {
  return RunLine(Capture::kStdout, ListingQuery(name));
}
std::string RunningListing(const std::string& name, bool pinned = false) {
  // The fragment starts with a comma because it is appended straight after the network key of
  // eth0. With the three security keys present a pinned device lacks nothing, so a restart stays a
  // plain restart.
  const std::string keys =
      pinned ? R"(,"ipv4.address":"10.0.3.15","security.mac_filtering":"true",)"
               R"("security.ipv4_filtering":"true","security.port_isolation":"true")"
             : "";
  // There is no network state in this listing: it serves the restart's look at the device, not a
  // start, which needs the addresses that Listing() provides.
  return R"([{"name":")" + name +
         R"(","status":"Running","expanded_devices":{"eth0":{"type":"nic",)"
         R"("network":"lxdbr0")" +
         keys + "}}}]";
}
Lines IsActive(const std::string& name, const std::string& unit) {
  // systemctl is-active exits with 0 when the unit is active, so the exit status alone answers the
  // question and the output need not be captured.
  return {"lxc", "exec", name, "--", "systemctl", "is-active", unit};
}
Lines SizeQuery(const std::string& name) {
  // The answer to this query picks the next step: a failure means the container has no root device
  // of its own and one is added, a success means the size printed is compared and, if it differs,
  // set.
  return {"lxc", "config", "device", "get", name, "root", "size"};
}
Lines AddRoot(const std::string& name, const std::string& size) {
  // A device of the container replaces the profile's device of the same name as a whole, so the
  // pool and the path have to be given along with the size.
  return {"lxc",  "config", "device",       "add",    name,
          "root", "disk",   "pool=default", "path=/", "size=" + size};
}
Lines SetSize(const std::string& name, const std::string& size) {
  return {"lxc", "config", "device", "set", name, "root", "size", size};
}
Lines SetKey(const std::string& name, const std::string& key, const std::string& value) {
  return {"lxc", "config", "set", name, key, value};
}
Lines UnsetKey(const std::string& name, const std::string& key) {
  return {"lxc", "config", "unset", name, key};
}

// One second, the default poll of the start and the step of the stop and unit waits, written in
// milliseconds as the transcript records it.
const std::string kPause = "sleep 1000ms";
std::string Print(const std::string& line) {
  return "print " + line;
}

// Joins parts in the order given, so a long transcript can be written as a fixed head followed by
// repeated rounds.
Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}
Lines Repeat(int times, const Lines& part) {
  Lines all;
  for (int i = 0; i < times; ++i) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// What LXD 5.0 prints (see the notes on LXD): a first start after init
// writes carriage-return progress on standard output before failing.
const std::string kRemapping =
    "\rRemapping container filesystem\r                               \r";
// The text ends in a hint and a newline on purpose: a failed start hands its output on whole, so
// the expected error keeps both.
const std::string kForkstartFailure =
    "Error: Failed to run: /usr/bin/lxd forkstart t1 /var/lib/lxd/containers "
    "/var/log/lxd/t1/lxc.conf: exit status 1\nTry `lxc info --show-log t1` for more info\n";

// ---- the status line ----

struct StatusLineCase {
  std::string output;
  std::string state;
  // Empty when the line carries no address, which is still a successful parse.
  std::string address;
};

TEST(ParseStatusLine, ReadsStateAndFirstAddress) {
  const StatusLineCase cases[] = {
      {"RUNNING,10.0.3.15 (eth0)\n", "RUNNING", "10.0.3.15"},
      {"STOPPED,\n", "STOPPED", ""},
      {"RUNNING,\n", "RUNNING", ""},
      {"RUNNING, \n", "RUNNING", ""},
      {"RUNNING,\t \n", "RUNNING", ""},
      {"RUNNING,10.0.3.15,x\n", "RUNNING", "10.0.3.15"},
      {"FROZEN,10.0.3.4 (eth0)\n", "FROZEN", "10.0.3.4"},
      {",10.0.3.15 (eth0)\n", "", "10.0.3.15"},
      // A second field of one byte carries no address, whatever the byte.
      {"RUNNING,x", "RUNNING", ""},
      {"RUNNING,\r\n10.0.3.15\r\n", "RUNNING", "10.0.3.15"},
      // Unicode spaces separate words as well: no-break space, em space.
      {"RUNNING,\u00a010.0.3.15\u2003(eth0)\n", "RUNNING", "10.0.3.15"},
      // Two addresses arrive CSV-quoted over two lines: the first counts.
      {"RUNNING,\"10.231.7.250 (eth0)\n10.231.7.132 (eth0)\"\n", "RUNNING", "10.231.7.250"},
      {"RUNNING,\"10.0.3.2\"\n", "RUNNING", "10.0.3.2"},
      // A quote inside the word is no address.
      {"RUNNING,1\"2\n", "RUNNING", ""},
  };
  for (const auto& c : cases) {
    auto status = ParseStatusLine(c.output);
    ASSERT_TRUE(status) << c.output;
    EXPECT_EQ(status->state, c.state) << c.output;
    EXPECT_EQ(status->address, c.address) << c.output;
  }
}

// The comma is what shows that a container was listed. A filter that matches nothing gives empty
// output with exit status 0, so the absence has to be read from the text, not from the exit
// status.
TEST(ParseStatusLine, OutputWithoutCommaIsNoContainer) {
  for (const std::string output : {"", "\n", "RUNNING\n", "RUNNING 10.0.3.15\n"}) {
    auto status = ParseStatusLine(output);
    ASSERT_FALSE(status) << output;
    EXPECT_EQ(status.error().message, "container not found") << output;
  }
}

class ContainerTest : public ::testing::Test {
 protected:
  // The operations take no system argument, so a ScriptedSystem takes effect by existing. The
  // fixture gives each TEST_F a new one; tests that loop over cases make their own inside the
  // loop, so that no answer or transcript line is left over from the case before.
  ScriptedSystem sys;
};

TEST_F(ContainerTest, ContStatusAsksForExactlyOneContainer) {
  sys.Answer(StatusQuery("c1"), Ok("RUNNING,10.0.3.15 (eth0)\n"));
  auto status = ContStatus("c1");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->address, "10.0.3.15");
  // The transcript also holds printed lines and pauses, so this proves that a status query costs
  // one command and says nothing to the operator.
  EXPECT_EQ(sys.transcript(), Lines{StatusRun("c1")});
}

TEST_F(ContainerTest, ContStatusPassesClientFailureOn) {
  // The output is a complete status line although the client failed: the exit status has to win
  // over text that would parse.
  sys.Answer(StatusQuery("c1"), Exit(1, "RUNNING,10.0.3.15 (eth0)\n"));
  auto status = ContStatus("c1");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "exit status 1");
}

TEST_F(ContainerTest, ContListSplitsNamesAtWhiteSpace) {
  const Lines query{"/usr/bin/lxc", "list", "-c", "n", "--format", "csv"};
  sys.Answer(query, Ok("c1\nc10\n"));
  // No output with exit status 0 means that there are no containers: an empty list, not an error.
  sys.Answer(query, Ok(""));
  sys.Answer(query, Exit(1));
  EXPECT_EQ(ContList(), (std::vector<std::string>{"c1", "c10"}));
  EXPECT_EQ(ContList(), std::vector<std::string>{});
  auto failed = ContList();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "exit status 1");
  // runs() leaves out prints and pauses and keeps the commands, here one listing for each of the
  // three calls.
  EXPECT_EQ(sys.runs(), Repeat(3, {RunLine(Capture::kStdout, query)}));
}

// What the operator is told when LXD cannot list the containers: LXD's own
// words from a second listing, or the first listing's failure when LXD
// gives none (a client killed, or missing).
TEST_F(ContainerTest, ContainerNamesFailWithLxdsOwnWords) {
  const Lines query{"/usr/bin/lxc", "list", "-c", "n", "--format", "csv"};
  const std::string refused =
      "Error: Get \"http://unix.socket/1.0\": dial unix /var/snap/lxd/common/lxd/unix.socket: "
      "connect: connection refused\n";
  struct Case {
    ProcessResult first;
    ProcessResult again;
    std::string error;
  };
  // The second listing's message is trimmed and put after "lxc list: ". When it is blank, or when
  // the second listing succeeds, the first failure is reported instead; the names are not taken
  // from the second listing even then.
  const Case cases[] = {
      {Exit(1), Exit(1, refused),
       "lxc list: Error: Get \"http://unix.socket/1.0\": dial unix "
       "/var/snap/lxd/common/lxd/unix.socket: connect: connection refused"},
      {Exit(1), Exit(1, " \n"), "lxc list: exit status 1"},
      {Exit(1), Ok(), "lxc list: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedSystem scripted;
    scripted.Answer(query, c.first);
    scripted.Answer(query, c.again);
    auto names = ContainerNames();
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().message, c.error);
    // The command is the same both times and only the captured stream differs: the names come from
    // standard output, LXD's message from standard error.
    EXPECT_EQ(scripted.runs(),
              (Lines{RunLine(Capture::kStdout, query), RunLine(Capture::kStderr, query)}));
  }

  // The outer system answers again here, since those made in the loop are gone. A listing that
  // works is not followed by a second one.
  sys.Answer(query, Ok("c1\nc2\n"));
  EXPECT_EQ(ContainerNames(), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(sys.runs(), (Lines{RunLine(Capture::kStdout, query)}));
}

// ---- start ----

struct Report {
  std::string output;
  // How many queries in a row get this report. The last report of a case goes on serving after its
  // count, which is how a single "Running" lasts through the 30 polls of a time-out.
  int times = 1;
  int exit = 0;
};

struct PowerCase {
  std::string name;
  std::vector<Report> reports;  // the status line, first report and polls
  // Queued even in the cases that expect no request; one sent by mistake would then show up as an
  // extra line in the transcript.
  ProcessResult request;        // answer to the start or stop request
  Lines transcript;
  std::string result;  // the address, or the error text
  // Tells whether `result` is compared with the value or with the error text. A stop returns no
  // value, so its successful cases leave `result` empty.
  bool ok = true;
};

const std::string kWaitIP = Print("I: waiting for container IP...");

// LXD's JSON listing of t1: its NIC device eth0 (from the profile) with
// `addresses`, and with `docker0` a bridge the container made itself, which
// sorts first and has an address too.
std::string Listing(const std::string& state, const std::vector<std::string>& addresses = {},
                    bool docker0 = false) {
  std::string list;
  for (const auto& address : addresses) {
    // The comma goes before each address but the first, so that the list stays valid JSON for
    // none, one or several addresses.
    list += std::string(list.empty() ? "" : ",") +
            R"({"family":"inet","scope":"global","address":")" + address + "\"}";
  }
  // Any state but "Stopped" gets a network, so a frozen container can show an address too; a
  // stopped one has a null state.
  const bool running = state != "Stopped";
  std::string network = R"({"eth0":{"host_name":"veth1","addresses":[)" + list + "]}}";
  if (docker0) {
    // Puts docker0 in front by dropping the opening brace of the existing object: the new text
    // opens the object and ends in a comma, and "eth0":{...}} follows with its own closing brace.
    network = R"({"docker0":{"host_name":"","addresses":[{"family":"inet","scope":"global",)"
              R"("address":"172.17.0.1"}]},)" +
              network.substr(1);
  }
  // The name veth1 appears both in the volatile key of eth0 and as the host_name of the interface,
  // while docker0 has an empty host_name. That is what tells the attached device from a bridge
  // made inside the container.
  return R"([{"name":"t1","status":")" + state +
         R"(","expanded_devices":{"eth0":{"type":"nic","network":"lxdbr0"}},)" +
         R"("expanded_config":{"volatile.eth0.host_name":"veth1"},"state":)" +
         (running ? R"({"network":)" + network + "}" : std::string("null")) + "}]\n";
}

const IPv4Network kTenantNetwork{0x0a000301, 24};  // 10.0.3.1/24

// The first listing decides the path. An address inside the network ends the start at once, one
// outside it is an error, "Stopped" leads to a start request, and any other state goes straight to
// polling. Each poll prints its line, asks, and pauses only when there is still no address.
TEST(StartContainer, FollowsTheFirstReport) {
  const std::string status =
      RunLine(Capture::kStdout, {"/usr/bin/lxc", "list", "--format", "json", "^t1$"});
  // Both streams are captured together, because the error of a failed start is expected to hold
  // the progress from standard output as well as LXD's message.
  const std::string start = RunLine(Capture::kCombined, StartRequest("t1"));
  const std::string begin = Print("I: Start container...");
  const std::string run_it = Print("I: Container is not running. Run it!");
  // In the second case the four listings are the first look and three polls: "Stopped", "Running"
  // twice without an address, then 10.0.3.15. Only the two polls without an address are followed
  // by a pause. In the last case the pause also follows the thirtieth poll, which makes 30 x 1000
  // ms before the time-out is reported.
  const PowerCase cases[] = {
      {"running with an address",
       {{Listing("Running", {"10.0.3.15"})}},
       Ok(),
       {begin, status},
       "10.0.3.15"},
      {"stopped, address at the third poll",
       {{Listing("Stopped")}, {Listing("Running"), 2}, {Listing("Running", {"10.0.3.15"})}},
       Ok(kRemapping),
       {begin, status, run_it, start, kWaitIP, status, kPause, kWaitIP, status, kPause, kWaitIP,
        status},
       "10.0.3.15"},
      {"running without an address: no start request",
       {{Listing("Running")}, {Listing("Running", {"10.0.3.15"})}},
       Ok(),
       {begin, status, kWaitIP, status},
       "10.0.3.15"},
      {"another state: polls only, its state not looked at",
       {{Listing("Frozen")}, {Listing("Frozen", {"10.0.3.4"})}},
       Ok(),
       {begin, status, kWaitIP, status},
       "10.0.3.4"},
      {"a bridge of its own sorts first: the address of the attached device",
       {{Listing("Stopped")}, {Listing("Running", {"10.0.3.15"}, /*docker0=*/true)}},
       Ok(),
       {begin, status, run_it, start, kWaitIP, status},
       "10.0.3.15"},
      {"only a bridge of its own has an address: waits",
       {{Listing("Stopped")},
        {Listing("Running", {}, /*docker0=*/true)},
        {Listing("Running", {"10.0.3.15"}, /*docker0=*/true)}},
       Ok(),
       {begin, status, run_it, start, kWaitIP, status, kPause, kWaitIP, status},
       "10.0.3.15"},
      {"an address outside the tenant network: refused at once",
       {{Listing("Stopped")}, {Listing("Running", {"192.168.9.9"})}},
       Ok(),
       {begin, status, run_it, start, kWaitIP, status},
       "container t1 has the address 192.168.9.9, outside the tenant network 10.0.3.0/24",
       false},
      {"running with an address outside: no start request",
       {{Listing("Running", {"192.168.9.9"})}},
       Ok(),
       {begin, status},
       "container t1 has the address 192.168.9.9, outside the tenant network 10.0.3.0/24",
       false},
      {"start request fails: its output is the error",
       {{Listing("Stopped")}},
       Exit(1, kRemapping + kForkstartFailure),
       {begin, status, run_it, start, Print("I: Start failed")},
       kRemapping + kForkstartFailure,
       false},
      {"start request fails silently: an empty error",
       {{Listing("Stopped")}},
       Exit(1),
       {begin, status, run_it, start, Print("I: Start failed")},
       "",
       false},
      {"no such container", {{"[]\n"}}, Ok(), {begin, status}, "container not found", false},
      {"status query fails", {{"", 1, 1}}, Ok(), {begin, status}, "exit status 1", false},
      {"deleted while polling",
       {{Listing("Stopped")}, {Listing("Running")}, {"[]\n"}},
       Ok(),
       {begin, status, run_it, start, kWaitIP, status, kPause, kWaitIP, status},
       "container not found",
       false},
      {"never an address",
       {{Listing("Stopped")}, {Listing("Running")}},
       Ok(),
       Concat({{begin, status, run_it, start}, Repeat(30, {kWaitIP, status, kPause})}),
       "getting IP timeout",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem sys;
    for (const auto& report : c.reports) {
      sys.Answer({"/usr/bin/lxc", "list", "--format", "json", "^t1$"},
                 Exit(report.exit, report.output), report.times);
    }
    sys.Answer(StartRequest("t1"), c.request);
    auto address = StartContainer("t1", kTenantNetwork);
    // Compared before the result and without ending the test, so that a wrong sequence is still
    // shown when the result is wrong too.
    EXPECT_EQ(sys.transcript(), c.transcript);
    if (c.ok) {
      EXPECT_EQ(address, c.result);
    } else {
      // The error may be read only from a failed result, so an unexpected success ends the test
      // here, with the remaining cases not run.
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().message, c.result);
    }
  }
}

// A restore asks more often than a launch: every 200 ms, with the progress
// line still once a second, and the same 30 s in all.
TEST(StartContainer, AShorterPollKeepsALineASecondAndTheTimeOut) {
  const std::string status =
      RunLine(Capture::kStdout, {"/usr/bin/lxc", "list", "--format", "json", "^t1$"});
  const std::string start = RunLine(Capture::kCombined, StartRequest("t1"));
  const std::string pause = "sleep 200ms";
  // The first listing belongs to the head and not to the polls: no pause follows it and it does
  // not count towards the 30 s.
  const Lines head = {Print("I: Start container..."), status,
                      Print("I: Container is not running. Run it!"), start};
  {
    ScriptedSystem sys;
    sys.Answer({"/usr/bin/lxc", "list", "--format", "json", "^t1$"}, Ok(Listing("Stopped")));
    sys.Answer({"/usr/bin/lxc", "list", "--format", "json", "^t1$"}, Ok(Listing("Running")), 6);
    sys.Answer({"/usr/bin/lxc", "list", "--format", "json", "^t1$"},
               Ok(Listing("Running", {"10.0.3.15"})));
    sys.Answer(StartRequest("t1"), Ok());
    EXPECT_EQ(StartContainer("t1", kTenantNetwork, std::chrono::milliseconds(200)), "10.0.3.15");
    // Seven polls: six without an address, each followed by a pause, and the seventh with one. At
    // 200 ms five polls make a second, so the progress line comes before the first poll and again
    // before the sixth.
    EXPECT_EQ(sys.transcript(), Concat({head,
                                        {kWaitIP},
                                        Repeat(4, {status, pause}),
                                        {status, pause, kWaitIP},
                                        {status, pause, status}}));
  }
  // A new system, because the first one ended with its block; its last answer, a listing with an
  // address, would otherwise keep this wait from timing out.
  ScriptedSystem sys;
  sys.Answer({"/usr/bin/lxc", "list", "--format", "json", "^t1$"}, Ok(Listing("Stopped")));
  sys.Answer({"/usr/bin/lxc", "list", "--format", "json", "^t1$"}, Ok(Listing("Running")));
  sys.Answer(StartRequest("t1"), Ok());
  auto never = StartContainer("t1", kTenantNetwork, std::chrono::milliseconds(200));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "getting IP timeout");
  // 30 progress lines with 5 polls each are 150 polls, and 150 x 200 ms is again 30 s.
  EXPECT_EQ(sys.transcript(),
            Concat({head, Repeat(30, Concat({{kWaitIP}, Repeat(5, {status, pause})}))}));
}

// ---- stop ----

const std::string kWaitStop = Print("I: waiting for container stop...");

// The stop reads the short status line, not the JSON listing. "STOPPED" ends it without a request,
// "RUNNING" leads to a stop request, and any other state is only polled. The polls go on until
// "STOPPED", for at most 30 rounds, and a container that vanishes meanwhile is an error.
TEST(StopContainer, FollowsTheFirstReport) {
  const std::string status = StatusRun("t1");
  const std::string stop = RunLine(Capture::kCombined, StopRequest("t1"));
  const std::string begin = Print("I: Stop container...");
  // A refused request is a failure even when LXD's reason is that the container is already
  // stopped; the state is not asked for again.
  const std::string already = "Error: The instance is already stopped\n";
  // In the third case the count of 2 covers the first look and the first poll, so there is one
  // pause before the poll that finds the container stopped.
  const PowerCase cases[] = {
      {"stopped", {{"STOPPED,\n"}}, Ok(), {begin, status}},
      {"running, stopped at once",
       {{"RUNNING,10.0.3.15 (eth0)\n"}, {"STOPPED,\n"}},
       Ok(),
       {begin, status, stop, kWaitStop, status}},
      {"running without an address, stopped at the second poll",
       {{"RUNNING,\n", 2}, {"STOPPED,\n"}},
       Ok(),
       {begin, status, stop, kWaitStop, status, kPause, kWaitStop, status}},
      {"stop request fails: its output is the error",
       {{"RUNNING,\n"}},
       Exit(1, already + "Try `lxc info --show-log t1` for more info\n"),
       {begin, status, stop, Print("I: Stop failed")},
       already + "Try `lxc info --show-log t1` for more info\n",
       false},
      {"another state: polls only, until STOPPED",
       {{"FROZEN,10.0.3.4 (eth0)\n", 2}, {"STOPPED,\n"}},
       Ok(),
       {begin, status, kWaitStop, status, kPause, kWaitStop, status}},
      {"never stops",
       {{"RUNNING,\n"}},
       Ok(),
       Concat({{begin, status, stop}, Repeat(30, {kWaitStop, status, kPause})}),
       "waiting for container stopping timeout",
       false},
      {"no such container", {{""}}, Ok(), {begin, status}, "container not found", false},
      {"deleted while polling",
       {{"RUNNING,\n"}, {""}},
       Ok(),
       {begin, status, stop, kWaitStop, status},
       "container not found",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem sys;
    for (const auto& report : c.reports) {
      sys.Answer(StatusQuery("t1"), Exit(report.exit, report.output), report.times);
    }
    sys.Answer(StopRequest("t1"), c.request);
    auto stopped = StopContainer("t1");
    EXPECT_EQ(sys.transcript(), c.transcript);
    if (c.ok) {
      // The message is evaluated only when the expectation fails, so the error of a successful
      // result is not touched.
      EXPECT_TRUE(stopped) << stopped.error().message;
    } else {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().message, c.result);
    }
  }
}

// ---- restart ----

// A device from the profile, or one pinned with every key: a plain restart.
TEST_F(ContainerTest, RestartContainerRestartsOnlyARunningContainer) {
  sys.Answer(StatusQuery("c1"), Ok("RUNNING,10.0.3.15 (eth0)\n"));
  // For a stopped or frozen container the status query is the whole of the work, and the restart
  // still counts as a success. Setting a quota on a newly created container relies on this.
  sys.Answer(StatusQuery("c2"), Ok("STOPPED,\n"));
  sys.Answer(StatusQuery("c3"), Ok("FROZEN,10.0.3.4 (eth0)\n"));
  sys.Answer(StatusQuery("c4"), Ok("RUNNING,10.0.3.15 (eth0)\n"));
  // The listing is asked for only once the container is known to be running, and before the
  // restart, because the device decides whether a plain restart will do.
  sys.Answer(ListingQuery("c1"), Ok(RunningListing("c1")));
  sys.Answer(ListingQuery("c4"), Ok(RunningListing("c4", /*pinned=*/true)));
  sys.Answer(RestartRequest("c1"), Ok());
  sys.Answer(RestartRequest("c4"), Ok());
  EXPECT_TRUE(RestartContainer("c1"));
  EXPECT_TRUE(RestartContainer("c2"));
  EXPECT_TRUE(RestartContainer("c3"));
  EXPECT_TRUE(RestartContainer("c4"));
  EXPECT_EQ(
      sys.transcript(),
      (Lines{StatusRun("c1"), ListingRun("c1"), RunLine(Capture::kStderr, RestartRequest("c1")),
             StatusRun("c2"), StatusRun("c3"), StatusRun("c4"), ListingRun("c4"),
             RunLine(Capture::kStderr, RestartRequest("c4"))}));
}

TEST_F(ContainerTest, RestartContainerFailures) {
  sys.Answer(StatusQuery("c1"), Ok(""));
  sys.Answer(StatusQuery("c2"), Ok("RUNNING,\n"));
  sys.Answer(ListingQuery("c2"), Ok(RunningListing("c2")));
  // The percent sign checks that LXD's text is carried as data and not used as a format string.
  sys.Answer(RestartRequest("c2"), Exit(1, "Error: 100% broken\n"));
  auto missing = RestartContainer("c1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "restart of container c1 failed. Failed to get container status: container not found");
  auto refused = RestartContainer("c2");
  ASSERT_FALSE(refused);
  // LXD's refusal comes back bare and with its newline, while a failed status query, as above, is
  // wrapped in a message that names the container.
  EXPECT_EQ(refused.error().message, "Error: 100% broken\n");
}

// ---- waiting for a unit ----

TEST_F(ContainerTest, WaitForServiceActivationTriesUntilActive) {
  const std::string check = RunLine(Capture::kNone, IsActive("t1", "mariadb"));
  const std::string begin = Print("I: waiting for mariadb service activation.");
  sys.Answer(IsActive("t1", "mariadb"), Exit(1), 1);  // container not running yet
  sys.Answer(IsActive("t1", "mariadb"), Exit(3), 1);  // activating
  // Exit statuses 1 and 3 are treated alike: pause and try again. The successful third check is
  // not followed by a pause.
  sys.Answer(IsActive("t1", "mariadb"), Ok());
  EXPECT_TRUE(WaitForServiceActivation("t1", "mariadb", 30));
  EXPECT_EQ(sys.transcript(), (Lines{begin, check, kPause, check, kPause, check}));
  // The line is printed once before the first check, not once per attempt as in the start and stop
  // waits.
  EXPECT_EQ(sys.printed(), "I: waiting for mariadb service activation.\n");
}

TEST(WaitForServiceActivation, TimesOut) {
  const std::string check = RunLine(Capture::kNone, IsActive("t1", "mariadb"));
  const std::string begin = Print("I: waiting for mariadb service activation.");
  // With 0 or a negative number of attempts the unit is not checked at all and the time-out is
  // reported at once; 30 attempts mean 30 checks with a pause after each.
  for (int attempts : {0, -1, 1, 30}) {
    ScriptedSystem sys;
    sys.Answer(IsActive("t1", "mariadb"), Exit(3));
    auto waited = WaitForServiceActivation("t1", "mariadb", attempts);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message, "activation timeout: mariadb");
    EXPECT_EQ(sys.transcript(), Concat({{begin}, Repeat(std::max(attempts, 0), {check, kPause})}));
  }
}

// ---- sizes for LXD ----

TEST(LxdSize, FractionsBecomeWholeMiB) {
  // A number not written as a plain integer is converted to whole MiB, GiB being multiplied by
  // 1024: 0.98 gives 1003.52 and so 1004, and 0.10 gives 102.4 and so 102. A half goes to the even
  // neighbour, so 1.5MiB and 2.5MiB both become 2MiB. Even 10.00GiB is converted, while other
  // units and text that is no number pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"15GiB", "15GiB"},
      {"0GiB", "0GiB"},
      {"512MiB", "512MiB"},
      {"0.50GiB", "512MiB"},
      {"3.5GiB", "3584MiB"},
      {"1.5GiB", "1536MiB"},
      {"10.00GiB", "10240MiB"},
      {"0.98GiB", "1004MiB"},
      {"0.10GiB", "102MiB"},
      {"0.00GiB", "0MiB"},
      {"-0.50GiB", "-512MiB"},
      {"1e3MiB", "1000MiB"},
      {"1.5MiB", "2MiB"},
      {"2.5MiB", "2MiB"},
      {"15GB", "15GB"},
      {"xGiB", "xGiB"},
      {"GiB", "GiB"},
      {"1.5", "1.5"},
      {"", ""},
  };
  for (const auto& [given, sent] : cases) {
    EXPECT_EQ(LxdSize(given), sent) << given;
  }
}

// ---- creation ----

TEST_F(ContainerTest, InitContainerCreatesAndSetsQuota) {
  // The first status query must find nothing, or the creation is refused; the second is asked
  // after the quota step, where "STOPPED" means that no restart is needed.
  sys.Answer(StatusQuery("t1"), Ok(""), 1);
  sys.Answer(StatusQuery("t1"), Ok("STOPPED,\n"));
  // The memory limit was given as 1.5GiB and is sent as 1536MiB, 1.5 x 1024. The options whose
  // values are not sizes go through unchanged and in the same order.
  const Lines create{"lxc", "init",
                     "img", "t1",
                     "-c",  "limits.memory=1536MiB",
                     "-c",  "limits.memory.enforce=hard",
                     "-c",  "limits.cpu.allowance=50ms/100ms"};
  sys.Answer(create, Ok("Creating t1\n"));
  sys.Answer(SizeQuery("t1"), Exit(1));  // root disk from the profile
  sys.Answer(AddRoot("t1", "512MiB"), Ok("Device root added to t1\n"));
  // The quota is not among the options of lxc init: it is applied afterwards to the root device,
  // so it costs commands of its own.
  auto created = InitContainer("img", "t1", "0.50GiB",
                               {"-c", "limits.memory=1.5GiB", "-c", "limits.memory.enforce=hard",
                                "-c", "limits.cpu.allowance=50ms/100ms"});
  EXPECT_TRUE(created) << created.error().message;
  // Stopped after creation: not restarted.
  EXPECT_EQ(sys.transcript(),
            (Lines{Print("I: Init container..."), StatusRun("t1"),
                   RunLine(Capture::kStderr, create), RunLine(Capture::kStdout, SizeQuery("t1")),
                   RunLine(Capture::kStderr, AddRoot("t1", "512MiB")), StatusRun("t1")}));
}

TEST_F(ContainerTest, InitContainerFailures) {
  sys.Answer(StatusQuery("old"), Ok("STOPPED,\n"));
  auto exists = InitContainer("img", "old", "15GiB", {});
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message, "container already exists");
  // Checked before more answers are used, because the system keeps adding to the same list; the
  // existing container must cost one query and no init.
  EXPECT_EQ(sys.runs(), Lines{StatusRun("old")});

  // A failed status query is taken as "no such container".
  sys.Answer(StatusQuery("t1"), Exit(1));
  // Init runs despite the failed query, so the operator gets init's own reason rather than the
  // status error.
  sys.Answer({"lxc", "init", "nope", "t1"}, Exit(1, "Error: Image not found\n"));
  auto no_image = InitContainer("nope", "t1", "15GiB", {});
  ASSERT_FALSE(no_image);
  EXPECT_EQ(no_image.error().message, "failed to initialize container: Error: Image not found\n");

  const std::string refused =
      "Error: Invalid devices: Device validation failed for \"root\": Invalid value for device "
      "option \"size\": Invalid value: 512MiX\n";
  sys.Answer(StatusQuery("t2"), Ok(""));
  sys.Answer({"lxc", "init", "img", "t2"}, Ok("Creating t2\n"));
  sys.Answer(SizeQuery("t2"), Exit(1));
  sys.Answer(AddRoot("t2", "512MiB"), Exit(1, refused));
  auto quota = InitContainer("img", "t2", "0.50GiB", {});
  ASSERT_FALSE(quota);
  // The message names the quota as it was asked for, 0.50GiB, and not the 512MiB sent to LXD.
  EXPECT_EQ(quota.error().message,
            "failed to configure storage quota 0.50GiB for container t2: " + refused);
}

// ---- disk quota ----

struct QuotaCase {
  std::string reported;  // what the size query prints
  std::string quota;     // requested
  std::string sent;      // the size a change step sends; "" for no change
};

TEST(DiskQuota, ChangesOnlyWhenTheSizeDiffers) {
  // The printed size is trimmed, GB is read as GiB, and the text is compared with the converted
  // quota: 3.5GiB becomes 3584MiB and equals a reported 3584MiB. A quota of 0, 0GB or 0GiB stands
  // for 10GiB, but 0.00GiB does not and is sent as 0MiB.
  const QuotaCase cases[] = {
      {"15GiB\n", "15GiB", ""},
      {" 15GiB \n", "15GiB", ""},
      {"15GB\n", "15GiB", ""},  // converts to 15GiB
      {"512MiB\n", "0.50GiB", ""},
      {"3584MiB\n", "3.5GiB", ""},
      {"1004MiB\n", "0.98GiB", ""},
      {"10GiB\n", "0GiB", ""},  // 0GiB stands for the default 10GiB
      {"15GiB\n", "20GiB", "20GiB"},
      {"10.00GiB\n", "10GiB", "10GiB"},  // compared as texts, not sizes
      {"10240MiB\n", "10GiB", "10GiB"},
      {"3GiB\n", "3.5GiB", "3584MiB"},
      {"\n", "15GiB", "15GiB"},  // own device without a size
      {"lots\n", "15GiB", "15GiB"},
      {"15GiB\n", "0", "10GiB"},
      {"15GiB\n", "0GB", "10GiB"},
      {"15GiB\n", "0.00GiB", "0MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported + " -> " + c.quota);
    ScriptedSystem sys;
    sys.Answer(SizeQuery("t1"), Ok(c.reported));
    // When `sent` is empty this answer and those below stay unused, and the expected transcript
    // ends after the size query.
    sys.Answer(SetSize("t1", c.sent), Ok());
    sys.Answer(StatusQuery("t1"), Ok("RUNNING,10.0.3.15 (eth0)\n"));
    sys.Answer(ListingQuery("t1"), Ok(RunningListing("t1")));
    sys.Answer(RestartRequest("t1"), Ok());
    EXPECT_TRUE(ResContainerCfg("t1", c.quota, {}));
    Lines expected{RunLine(Capture::kStdout, SizeQuery("t1"))};
    if (!c.sent.empty()) {
      // The restart comes after the change and brings its own status query and listing, so a
      // changed quota takes four more commands for a running container.
      expected.insert(expected.end(),
                      {RunLine(Capture::kStderr, SetSize("t1", c.sent)), StatusRun("t1"),
                       ListingRun("t1"), RunLine(Capture::kStderr, RestartRequest("t1"))});
    }
    EXPECT_EQ(sys.transcript(), expected);
  }
}

TEST_F(ContainerTest, QuotaAddsTheRootDeviceAndRestartsARunningContainer) {
  // A failed size query is not reported as an error: it leads to adding the device.
  sys.Answer(SizeQuery("t1"), Exit(1));
  sys.Answer(AddRoot("t1", "15GiB"), Ok("Device root added to t1\n"));
  sys.Answer(StatusQuery("t1"), Ok("RUNNING,10.0.3.15 (eth0)\n"));
  sys.Answer(ListingQuery("t1"), Ok(RunningListing("t1")));
  sys.Answer(RestartRequest("t1"), Ok());
  EXPECT_TRUE(ResContainerCfg("t1", "15GiB", {}));
  EXPECT_EQ(sys.transcript(),
            (Lines{RunLine(Capture::kStdout, SizeQuery("t1")),
                   RunLine(Capture::kStderr, AddRoot("t1", "15GiB")), StatusRun("t1"),
                   ListingRun("t1"), RunLine(Capture::kStderr, RestartRequest("t1"))}));
  // Unlike start and stop, a quota change prints nothing, not even for the restart it causes.
  EXPECT_EQ(sys.printed(), "");
}

TEST(DiskQuota, FailuresNameTheRequestedQuota) {
  struct Case {
    std::string name;
    std::string quota;
    // The answers to the three steps in their order; a step after the failing one is not reached,
    // and its Ok() is just a filler.
    ProcessResult set;
    ProcessResult status;
    ProcessResult restart;
    std::string error;
  };
  // The quota in the message has its default filled in but is not converted: 0GB is named as
  // 10GiB, while 3.5GiB stays 3.5GiB although 3584MiB is sent.
  const Case cases[] = {
      {"change refused", "3.5GiB", Exit(1, "Error: Instance not found\n"), Ok(), Ok(),
       "failed to configure storage quota 3.5GiB for container t1: Error: Instance not found\n"},
      {"restart refused", "0GB", Ok(), Ok("RUNNING,\n"), Exit(1, "Error: boom\n"),
       "failed to configure storage quota 10GiB for container t1: Error: boom\n"},
      {"gone before the restart", "15GiB", Ok(), Ok(""), Ok(),
       "failed to configure storage quota 15GiB for container t1: restart of container t1 "
       "failed. Failed to get container status: container not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSystem sys;
    sys.Answer(SizeQuery("t1"), Ok("1GiB\n"));
    // Has to be the exact size the change step will send, so the default for 0GB is put in before
    // the conversion: 10GiB for that case, 3584MiB for 3.5GiB.
    sys.Answer(SetSize("t1", LxdSize(c.quota == "0GB" ? "10GiB" : c.quota)), c.set);
    sys.Answer(StatusQuery("t1"), c.status);
    sys.Answer(ListingQuery("t1"), Ok(RunningListing("t1")));
    sys.Answer(RestartRequest("t1"), c.restart);
    auto configured = ResContainerCfg("t1", c.quota, {});
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().message, c.error);
  }
}

// ---- resource limits ----

TEST_F(ContainerTest, ResContainerCfgWithNothingToDoRunsNothing) {
  // An empty quota leaves the disk alone, without even a size query, and with no limits either the
  // container's existence is not checked.
  EXPECT_TRUE(ResContainerCfg("nosuch", "", {}));
  EXPECT_EQ(sys.transcript(), Lines{});
}

TEST_F(ContainerTest, ResContainerCfgSetsAndRemovesKeys) {
  sys.Answer(SetKey("t1", "limits.memory", "1536MiB"), Ok());
  sys.Answer(SetKey("t1", "limits.cpu.allowance", "100ms/100ms"), Ok());
  // Removing a key that is not set fails; that is no failure here.
  sys.Answer(UnsetKey("t1", "limits.memory.enforce"),
             Exit(1, "Error: Can't unset key 'limits.memory.enforce', it's not currently set\n"));
  sys.Answer(SizeQuery("t1"), Ok("15GiB\n"));
  // A limit of "0" means removal, so limits.memory.enforce is unset rather than set to 0.
  auto configured = ResContainerCfg("t1", "15GiB",
                                    {{"limits.memory", "1.5GiB"},
                                     {"limits.memory.enforce", "0"},
                                     {"limits.cpu.allowance", "100ms/100ms"}});
  EXPECT_TRUE(configured) << configured.error().message;
  // The order among the keys is left open; the check below fixes only that the size query comes
  // after them.
  EXPECT_THAT(sys.runs(),
              ::testing::UnorderedElementsAre(
                  RunLine(Capture::kStderr, SetKey("t1", "limits.memory", "1536MiB")),
                  RunLine(Capture::kStderr, SetKey("t1", "limits.cpu.allowance", "100ms/100ms")),
                  RunLine(Capture::kStderr, UnsetKey("t1", "limits.memory.enforce")),
                  RunLine(Capture::kStdout, SizeQuery("t1"))));
  EXPECT_EQ(sys.runs().back(), RunLine(Capture::kStdout, SizeQuery("t1")));
}

TEST_F(ContainerTest, ResContainerCfgStopsAtTheFirstKeyRefused) {
  // Both keys are scripted to fail, so the test holds whichever of them is sent first.
  sys.Answer(SetKey("t9", "limits.memory", "1536MiB"), Exit(1, "Error: Instance not found\n"));
  sys.Answer(SetKey("t9", "limits.cpu.allowance", "100ms/100ms"),
             Exit(1, "Error: Instance not found\n"));
  auto configured = ResContainerCfg(
      "t9", "15GiB", {{"limits.memory", "1.5GiB"}, {"limits.cpu.allowance", "100ms/100ms"}});
  ASSERT_FALSE(configured);
  // The message shows the value as the operator's option gave it.
  EXPECT_THAT(configured.error().message,
              ::testing::AnyOf("failed to configure limits.memory=1.5GiB for container t9: "
                               "Error: Instance not found\n",
                               "failed to configure limits.cpu.allowance=100ms/100ms for "
                               "container t9: Error: Instance not found\n"));
  // One refused call ends it: no second key, no quota step.
  EXPECT_EQ(sys.runs().size(), 1u);
}

// The address ends up in the site file and the SIP routing table: anything
// but a dotted IPv4 address stops the configuration before it runs anything.
TEST(ConfigContainer, RefusesAnAddressThatIsNoIPv4) {
  ScriptedSystem sys;
  // Two of the texts begin with a valid address, so the whole string has to be one; stopping at
  // the first space or newline would let the rest through.
  for (const std::string address : {"abc", "10.0.3.15 x", "10.0.3.15\nServerName evil"}) {
    auto status = ConfigContainer("t1", address);
    ASSERT_FALSE(status) << address;
    EXPECT_THAT(status.error().message, ::testing::HasSubstr("is not an IPv4 address"));
  }
  // One system serves the three addresses and no answers are queued, so a single command from any
  // of the calls would show here.
  EXPECT_TRUE(sys.runs().empty());
}

}  // namespace
}  // namespace zarn
