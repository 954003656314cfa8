// Tenants on the members of an LXD cluster, through the real binary against
// the LXD client simulator's cluster, the private MariaDB and Kamailio:
// placement with --target and the settings file, move and drain with their
// refusals and failures, and list and check with a member offline.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ClusterE2E : public WithKamailio {};

// A wired tenant container on a member.
nlohmann::json OnMember(const std::string& state, const std::string& ip, const std::string& name,
                        const std::string& member) {
  // The cluster's fabric is not LXD's to address: nothing is pinned there,
  // the device filtered by MAC and its port isolated, as launch leaves it.
  auto entry = nlohmann::json::parse(TenantContainer(state, ip, name, Settings(name), "{}", ""));
  entry["location"] = member;
  entry["devices"]["eth0"] = {{"name", "eth0"},
                              {"network", "lxdbr0"},
                              {"type", "nic"},
                              {"security.mac_filtering", "true"},
                              {"security.port_isolation", "true"}};
  return entry;
}

// Three members: m3 has the most free memory, then m1, then m2. web01 runs
// on m1 at 10.0.3.15, web02 is stopped on m1 (10.0.3.16), web03 runs on m2
// at 10.0.3.18; all three are wired.
nlohmann::json ThreeMembers() {
  // The state is returned as a value for tests to edit before they pass its dump to Host. Host
  // gets text, so changing the JSON afterwards has no effect on the simulator.
  nlohmann::json state;
  state["members"] = {{"m1", {{"status", "Online"}, {"used", 6000000000}}},
                      {"m2", {{"status", "Online"}, {"used", 9000000000}}},
                      {"m3", {{"status", "Online"}, {"used", 3000000000}}}};
  state["containers"] = {{"web01", OnMember("RUNNING", "10.0.3.15", "web01", "m1")},
                         {"web02", OnMember("STOPPED", "", "web02", "m1")},
                         {"web03", OnMember("RUNNING", "10.0.3.18", "web03", "m2")}};
  return state;
}

// Registers the containers of ThreeMembers under dids 1 to 3 with the same addresses, and gives
// web01 one DID rule. The reload comes last so that the running Kamailio sees the seeded rows;
// tests that compare it with the database depend on that order.
void SeedThree(Host& host) {
  host.Seed("web01", "10.0.3.15", 1);
  host.Seed("web02", "10.0.3.16", 2);
  host.Seed("web03", "10.0.3.18", 3);
  AddRule("4930123*", 1);
  host.DefaultHttpsSite();
  ReloadKamailio();
}

// Whether `holds` comes true within `seconds`, asked every 50 ms.
template <typename Predicate>
bool Eventually(int seconds, Predicate holds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Location(const Host& host, const std::string& name) {
  return host.lxc().Container(name)["location"].get<std::string>();
}
std::string State(const Host& host, const std::string& name) {
  return host.lxc().Container(name)["state"].get<std::string>();
}

TEST_F(ClusterE2E, MoveStopsMovesStartsAndChecksTheTenant) {
  Host host(ThreeMembers().dump());
  host.RealKamcmd();
  SeedThree(host);

  std::string transcripts;
  // The three moves cover a running tenant, a stopped one, and one that is asked to go to the
  // member it is already on.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"move", "web01", "m2"}, {"move", "web02", "m3"}, {"move", "web03", "m2"}}) {
    // Clearing the events first keeps each transcript's call list to its own move; otherwise the
    // second would repeat the calls of the first.
    host.ClearEvents();
    RunOutput run = host.Run(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    transcripts += Transcript(args, run) + "--- calls\n" + PullsSorted(host.Events());
  }
  ExpectGolden("cluster/move.txt", transcripts);
  EXPECT_EQ(Location(host, "web01"), "m2");
  EXPECT_EQ(State(host, "web01"), "RUNNING");
  EXPECT_EQ(Location(host, "web02"), "m3");
  // A move restores the state it found, so a tenant that was stopped must not come up on its new
  // member.
  EXPECT_EQ(State(host, "web02"), "STOPPED");
  EXPECT_EQ(host.Run({"check"}).status, 0);
}

// A tenant on the fabric from before the tool set its device's keys: check
// names them; check --fix turns the MAC filter on while it runs (no
// replug, no pin: the fabric's lease is its address); its port isolation
// waits for the tool's stop and start.
TEST_F(ClusterE2E, AFabricTenantFromBeforeItsKeysGetsTheMacFilterLiveAndIsolationAtItsStart) {
  auto state = ThreeMembers();
  state["containers"]["web01"].erase("devices");
  Host host(state.dump());
  host.RealKamcmd();
  SeedThree(host);
  auto nic = [&] { return host.lxc().Container("web01")["devices"]["eth0"]; };

  RunOutput check = host.Run({"check"});
  EXPECT_EQ(check.status, 2) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("without security.mac_filtering\n"));
  RunOutput fix = host.Run({"check", "--fix"});
  EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
  EXPECT_EQ(nic()["security.mac_filtering"], "true");
  EXPECT_FALSE(nic().contains("security.port_isolation"));
  EXPECT_FALSE(nic().contains("ipv4.address"));
  EXPECT_EQ(host.lxc().Container("web01")["ipv4"], nlohmann::json::array({"10.0.3.15"}));
  RunOutput pending = host.Run({"check"});
  EXPECT_EQ(pending.status, 0) << pending.out << pending.err;
  EXPECT_THAT(pending.out, HasSubstr("I: web01: port isolation pending until its next stop"));

  EXPECT_EQ(host.Run({"stop", "web01"}).status, 0);
  RunOutput started = host.Run({"start", "web01"});
  EXPECT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_EQ(nic()["security.port_isolation"], "true");
  EXPECT_FALSE(nic().contains("ipv4.address"));
  RunOutput clean = host.Run({"check"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_THAT(clean.out, Not(HasSubstr("pending")));
}

TEST_F(ClusterE2E, AMoveThatChangesTheAddressBringsTheRecordsAlongAndKeepsTheRules) {
  auto state = ThreeMembers();
  // The simulator gives the container this address once it has moved. The braces make a JSON array
  // with one element, not a plain string.
  state["containers"]["web01"]["move_ipv4"] = {"10.0.3.42"};
  Host host(state.dump());
  host.RealKamcmd();
  SeedThree(host);

  RunOutput run = host.Run({"move", "web01", "m3"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("I: Address changed from 10.0.3.15 to 10.0.3.42: updating the "
                                 "records...\n"));
  EXPECT_THAT(run.out, HasSubstr("I: Container web01 is on m3\n"));
  // The dispatcher set is looked up through the tenant's did, so the query holds whichever did the
  // tenant has after its records were updated.
  EXPECT_EQ(Services().Query("SELECT destination FROM dispatcher WHERE setid = "
                             "(SELECT did FROM domain WHERE domain = 'web01')"),
            (Rows{{"sip:10.0.3.42:5060"}}));
  // The join counts the rules that hang on the tenant's present did. If the records were written
  // anew under another did without taking the rule along, the count would be 0.
  EXPECT_EQ(Services().Query("SELECT COUNT(*) FROM dialplan d JOIN domain m ON d.attrs = m.did "
                             "WHERE m.domain = 'web01'")[0][0],
            "1");
  EXPECT_THAT(Slurp(host.SitePath("web01")), HasSubstr("http://10.0.3.42/"));
  RunOutput check = host.Run({"check", "--format", "json"});
  EXPECT_EQ(Findings(check), std::vector<std::string>{});
}

// LXD's identity of web02's container in the two cases below.
const std::string kWeb02Uuid = "5eed0000-0000-4000-8000-0000000000f2";

// The cluster of the two cases below: web02 on m1, given on m3 the address
// that the records of web01 (a name without a container) hold.
std::string HalfRenamedCluster() {
  nlohmann::json state;
  state["members"] = {{"m1", {{"status", "Online"}, {"used", 6000000000}}},
                      {"m3", {{"status", "Online"}, {"used", 3000000000}}}};
  state["containers"] = {{"web02", OnMember("RUNNING", "10.0.3.16", "web02", "m1")}};
  state["containers"]["web02"]["move_ipv4"] = {"10.0.3.42"};
  state["containers"]["web02"]["uuid"] = kWeb02Uuid;
  return state.dump();
}

// web01's records with a DID rule and a site, and its tenant row naming
// web02's container: web02 under its old name, a rename that stopped
// half-way.
void SeedHalfRename(Host& host) {
  host.RealKamcmd();
  host.Seed("web01", "10.0.3.42", 1);
  Services().Exec("UPDATE zarn_tenant SET uuid = ? WHERE name = 'web01'",
                  {mysql::Param::Text(kWeb02Uuid)});
  AddRule("4930123*", 1);
  host.DefaultHttpsSite();
  ReloadKamailio();
}

// A move that repairs its tenant takes a second tenant while it holds the
// first: web02's container gets, on m3, the address the records of web01
// (a name without a container) hold, so they are web02's under its old name
// and the move's repair takes {web01, web02} while it holds {web02}. web01
// sorts first: while another run holds web01 (here the test, as a
// `check --fix` that took {web01, web02} in order and now waits for web02),
// the move must not wait for it (each would wait for the other until one
// gave up "busy" after five minutes). It fails at once naming web01, lets
// web02 go, and the run that took the tenants in order finishes the rename.
TEST_F(ClusterE2E, AMovesRepairDoesNotWaitForATenantThatSortsBeforeTheOneItHolds) {
  Host host(HalfRenamedCluster());
  SeedHalfRename(host);

  const std::string locks = host.box().dir() + "/overlay/run/zarn-lxc/tenants";
  ::mkdir(locks.c_str(), 0700);
  const int other = ::open((locks + "/web01").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  auto move = std::async(std::launch::async, [&] { return host.Run({"move", "web02", "m3"}); });
  // Had the move waited for web01, it would be given web01 here and end
  // without "busy".
  const bool ended = move.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::close(other);
  RunOutput run = move.get();
  EXPECT_TRUE(ended);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_THAT(run.out + run.err, HasSubstr("tenant web01 is busy: another zarn-lxc run holds it"));
  EXPECT_EQ(Location(host, "web02"), "m3");
  // Nothing was renamed by the move: web01's records are as they were.
  EXPECT_EQ(Services().Query("SELECT domain FROM domain WHERE did = '1' ORDER BY domain"),
            (Rows{{"10.0.3.42"}, {"web01"}, {"web01." + kFqdn}}));

  // The run that takes both in order finishes the rename, DID rule and all.
  RunOutput fixed = host.Run({"check", "--fix"});
  EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_EQ(Services().Query("SELECT domain FROM domain WHERE did = '1' ORDER BY domain"),
            (Rows{{"10.0.3.42"}, {"web02"}, {"web02." + kFqdn}}));
  EXPECT_EQ(Services().Query("SELECT attrs FROM dialplan WHERE match_exp = '4930123*'"),
            (Rows{{"1"}}));
  EXPECT_EQ(host.Site("web02"), "enabled");
  EXPECT_EQ(host.Site("web01"), "none");
  RunOutput check = host.Run({"check", "--format", "json"});
  EXPECT_EQ(Findings(check), std::vector<std::string>{});
}

// The same with the other run a real one: a check --fix that comes while
// the move (holding web02) waits for web02's address on m3 finds the
// rename, takes web01 and waits for web02. The move's repair must not wait
// for web01 in turn: it fails "busy" at once, and the check --fix, given
// web02 as the move ends, finishes the rename. Neither waits for the other.
TEST_F(ClusterE2E, AMoveAndACheckFixTakingTheSameTwoTenantsDoNotWaitForEachOther) {
  Host host(HalfRenamedCluster());
  SeedHalfRename(host);
  // The first LXD call after web02's start on m3 waits until the test lets
  // it go; every later call is answered at once.
  const std::string gate = host.box().dir() + "/gate";
  host.OnLxc("*", "if [ -e " + ShellQuote(gate + "-armed") + " ]; then rm -f " +
                      ShellQuote(gate + "-armed") + "; touch " + ShellQuote(gate + "-paused") +
                      "; while [ ! -e " + ShellQuote(gate + "-open") +
                      " ]; do sleep 0.05; done; fi");
  host.OnLxc("start web02*", "touch " + ShellQuote(gate + "-armed"));

  auto move = std::async(std::launch::async, [&] { return host.Run({"move", "web02", "m3"}); });
  ASSERT_TRUE(Eventually(60, [&] { return ::access((gate + "-paused").c_str(), F_OK) == 0; }));
  auto fix = std::async(std::launch::async, [&] { return host.Run({"check", "--fix"}); });
  // The check --fix holds web01 (and waits for web02).
  const std::string web01 = host.box().dir() + "/overlay/run/zarn-lxc/tenants/web01";
  const bool fix_holds_web01 = Eventually(60, [&] {
    const int fd = ::open(web01.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  });
  Spit(gate + "-open", "");
  ASSERT_TRUE(fix_holds_web01);
  const bool move_ended = move.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool fix_ended = fix.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  RunOutput moved = move.get();
  RunOutput fixed = fix.get();
  EXPECT_TRUE(move_ended);
  EXPECT_TRUE(fix_ended);
  EXPECT_EQ(moved.status, 1) << moved.out << moved.err;
  EXPECT_THAT(moved.out + moved.err,
              HasSubstr("tenant web01 is busy: another zarn-lxc run holds it"));
  EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_THAT(fixed.out + fixed.err, Not(HasSubstr("busy")));
  EXPECT_EQ(Location(host, "web02"), "m3");
  EXPECT_EQ(Services().Query("SELECT domain FROM domain WHERE did = '1' ORDER BY domain"),
            (Rows{{"10.0.3.42"}, {"web02"}, {"web02." + kFqdn}}));
  EXPECT_EQ(Services().Query("SELECT attrs FROM dialplan WHERE match_exp = '4930123*'"),
            (Rows{{"1"}}));
  EXPECT_EQ(host.Site("web02"), "enabled");
  EXPECT_EQ(host.Site("web01"), "none");
  RunOutput check = host.Run({"check", "--format", "json"});
  EXPECT_EQ(Findings(check), std::vector<std::string>{});
}

TEST_F(ClusterE2E, AMoveLxdRefusesLeavesTheTenantRunningWhereItWas) {
  Host host(ThreeMembers().dump());
  host.RealKamcmd();
  SeedThree(host);
  host.FailLxc("move web01 *", 1, "", "Error: Migration API failure: Instance has backups\n");

  RunOutput run = host.Run({"move", "web01", "m3"});
  EXPECT_EQ(run.status, 1);
  // The client's leading "Error: " is dropped from the message, and the member the tenant remains
  // on is added at the end.
  EXPECT_EQ(run.err,
            "failed to move container web01 to m3: Migration API failure: Instance has backups; "
            "it stays on m1\n");
  EXPECT_EQ(Location(host, "web01"), "m1");
  // A move stops a running tenant first, so after a refusal it has to be running again on its old
  // member.
  EXPECT_EQ(State(host, "web01"), "RUNNING");
  host.ClearLxcRules();
  EXPECT_EQ(host.Run({"check"}).status, 0);
}

TEST_F(ClusterE2E, RefusedBeforeAnythingIsStopped) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    // Set for the cases that run against a single LXD host; the others leave it out and get the
    // cluster.
    bool single_host = false;
  };
  const Case cases[] = {
      {{"move", "web01", "m9"}, "the cluster has no member m9 (members: m1, m2, m3, m4)\n"},
      {{"move", "web01", "m4"}, "member m4 is Offline\n"},
      {{"move", "web01", "m_2"},
       "invalid member name \"m_2\": a member name is a host name, labels of 1 to 63 letters, "
       "digits and hyphens separated by dots, none beginning or ending with a hyphen\n"},
      {{"move", "nosuch", "m2"}, "container nosuch does not exist\n"},
      {{"drain", "m9"}, "the cluster has no member m9 (members: m1, m2, m3, m4)\n"},
      {{"launch", "img", "t1", "--target", "a/b"},
       "invalid member name \"a/b\": a member name is a host name, labels of 1 to 63 letters, "
       "digits and hyphens separated by dots, none beginning or ending with a hyphen\n"},
      {{"move", "web01", "m2"}, "LXD is not a cluster here: there is no member m2\n", true},
      {{"drain", "m1"}, "LXD is not a cluster here: there is no member m1\n", true},
  };
  for (const auto& c : cases) {
    // The modulo keeps the third index in range for cases with two arguments: for {"drain", "m9"},
    // 2 % 2 is 0 and the trace reads "drain m9 drain". A case needs at least two arguments, since
    // args[1] is read unchecked.
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2 % c.args.size()]);
    auto state = ThreeMembers();
    // m4 is added for each case, which is why the expected messages about m9 list four members.
    state["members"]["m4"] = {{"status", "Offline"}};
    if (c.single_host) {
      // Without the members key the simulator acts as a single host, so even a member name the
      // other cases accept is refused.
      state.erase("members");
    }
    Host host(state.dump());
    RunOutput run = host.Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    // Stopping is the first harm a move or drain could do, and creating a container the first a
    // launch could do; neither call may appear.
    EXPECT_THAT(host.Events(), Not(HasSubstr("lxc stop")));
    EXPECT_THAT(host.Events(), Not(HasSubstr("lxc init")));
    EXPECT_EQ(State(host, "web01"), "RUNNING");
  }
}

TEST_F(ClusterE2E, DrainMovesEveryTenantToTheMemberWithTheMostFreeMemory) {
  Host host(ThreeMembers().dump());
  host.RealKamcmd();
  SeedThree(host);

  RunOutput run = host.Run({"drain", "m1"});
  EXPECT_EQ(run.status, 0) << run.err;
  // m1 holds web01 and web02. Of the other two members m3 has 3000000000 bytes in use and m2 has
  // 9000000000, so both tenants go to m3 and web03 on m2 is not touched.
  EXPECT_EQ(run.out, "web01: moved from m1 to m3\nweb02: moved from m1 to m3\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Location(host, "web01"), "m3");
  EXPECT_EQ(State(host, "web01"), "RUNNING");
  EXPECT_EQ(Location(host, "web02"), "m3");
  EXPECT_EQ(State(host, "web02"), "STOPPED");
  EXPECT_EQ(Location(host, "web03"), "m2");
  EXPECT_EQ(host.Run({"check"}).status, 0);

  // Draining an already empty member succeeds, so a drain can be repeated without harm to its
  // status.
  RunOutput empty = host.Run({"drain", "m1"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No tenants on m1.\n");
}

TEST_F(ClusterE2E, DrainStopsAtTheFirstTenantThatCannotMove) {
  Host host(ThreeMembers().dump());
  host.RealKamcmd();
  SeedThree(host);
  host.FailLxc("move web01 *", 1, "", "Error: Migration API failure: something broke\n");

  RunOutput run = host.Run({"drain", "m1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The tenant that failed counts among those left: web01 and web02 make 2, and nothing has moved.
  // The line goes to standard error, and standard output stays empty because no tenant was
  // finished.
  EXPECT_EQ(run.err,
            "web01: failed to move container web01 to m3: Migration API failure: something "
            "broke; it stays on m1 (drain stopped: 0 moved, 2 left on m1)\n");
  EXPECT_EQ(Location(host, "web01"), "m1");
  EXPECT_EQ(State(host, "web01"), "RUNNING");
  // web02 could have moved, as the failing rule matches only web01, but the drain does not go on
  // to it.
  EXPECT_EQ(Location(host, "web02"), "m1");
}

// What a tenant had wrong before it moved is not the move's doing: an
// edited host name and a container nobody configured move as any other
// tenant, and their findings are named as the ones they had before.
TEST_F(ClusterE2E, FindingsATenantHadBeforeTheMoveDoNotFailIt) {
  auto state = ThreeMembers();
  // The container's host name no longer matches its own name, which check reports as a finding
  // before any move.
  state["containers"]["web01"]["files"]["/etc/hostname"]["content"] = "pbx7\n";
  // t9 is in LXD only: SeedThree registers nothing for it and its settings file is removed. Its
  // address also changes with the move, which for a wired tenant would mean updating the records,
  // so this shows that the update is left out here.
  state["containers"]["t9"] = OnMember("RUNNING", "10.0.3.40", "t9", "m1");
  state["containers"]["t9"]["files"].erase(kSettings);
  state["containers"]["t9"]["move_ipv4"] = {"10.0.3.41"};
  Host host(state.dump());
  host.RealKamcmd();
  SeedThree(host);

  std::string transcripts;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"move", "web01", "m3"}, {"move", "t9", "m2"}}) {
    RunOutput run = host.Run(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    transcripts += Transcript(args, run);
  }
  ExpectGolden("cluster/move-findings-before.txt", transcripts);
  EXPECT_EQ(Location(host, "web01"), "m3");
  EXPECT_EQ(State(host, "web01"), "RUNNING");
  EXPECT_EQ(Location(host, "t9"), "m2");
  // The unconfigured container stays unconfigured: a move wires nothing in.
  EXPECT_EQ(Services().Query("SELECT COUNT(*) FROM domain WHERE domain LIKE 't9%'")[0][0], "0");
  // An empty result means the settings file was not created by the move.
  EXPECT_EQ(host.File("t9", kSettings), "");
}

TEST_F(ClusterE2E, DrainMovesATenantWithFindingsBeforeAndCountsIt) {
  auto state = ThreeMembers();
  state["containers"]["web01"]["files"]["/etc/hostname"]["content"] = "pbx7\n";
  Host host(state.dump());
  host.RealKamcmd();
  SeedThree(host);

  RunOutput run = host.Run({"drain", "m1"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The old finding is mentioned on the tenant's own line but neither changes the status nor stops
  // the drain, so web02 still follows.
  EXPECT_EQ(run.out,
            "web01: moved from m1 to m3; 1 finding it had before the move is left as it was\n"
            "web02: moved from m1 to m3\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Location(host, "web01"), "m3");
  EXPECT_EQ(Location(host, "web02"), "m3");
  RunOutput check = host.Run({"check", "--format", "json"});
  // The finding is the expected value, a bar, then the value found. It being the sole entry shows
  // that both moves brought nothing new and that the host name was not silently corrected.
  EXPECT_EQ(Findings(check),
            std::vector<std::string>{"web01 container: host name web01 | host name pbx7"});
}

// A finding the move brings fails it, beside one the tenant had before; the
// drain stops there and counts the tenant that moved as moved.
TEST_F(ClusterE2E, AFindingTheMoveBringsFailsItAndTheDrainCountsWhatMoved) {
  auto state = ThreeMembers();
  state["containers"]["web01"]["files"]["/etc/hostname"]["content"] = "pbx7\n";
  Host host(state.dump());
  host.RealKamcmd();
  SeedThree(host);
  // The move loses the tenant's site link.
  host.OnLxc("move web01 *", "rm -f " + ShellQuote(host.enabled_dir() + "/container-web01.conf"));

  RunOutput run = host.Run({"drain", "m1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // After the move web01 has two findings, the old host name and the lost link, but only the link
  // is counted as new. The tenant did reach m3, so it counts as moved although its line is an
  // error: 1 moved, and web02 is the 1 left.
  EXPECT_EQ(
      run.err,
      "web01: container web01 is on m3, but its check has 1 new finding; see \"zarn-lxc check "
      "web01\" (drain stopped: 1 moved, 1 left on m1)\n");
  EXPECT_EQ(Location(host, "web01"), "m3");
  EXPECT_EQ(Location(host, "web02"), "m1");

  // The same through move, with what the check shows.
  host.ClearLxcRules();
  // The hook is set again because clearing the rules removed it, and it acts only when the move
  // runs. The link is put back before that: were it still missing, its finding would count as one
  // from before the move, and the move would bring nothing new.
  host.OnLxc("move web01 *", "rm -f " + ShellQuote(host.enabled_dir() + "/container-web01.conf"));
  ::symlink("../sites-available/container-web01.conf",
            (host.enabled_dir() + "/container-web01.conf").c_str());
  RunOutput move = host.Run({"move", "web01", "m1"});
  EXPECT_EQ(move.status, 1);
  EXPECT_THAT(move.out, HasSubstr("I: web01: 1 finding it had before the move is left as it "
                                  "was\n"));
  // The new finding's details go to standard output, while standard error gets just the count and
  // the command that shows it again.
  EXPECT_THAT(move.out, HasSubstr("site container-web01.conf enabled"));
  EXPECT_EQ(move.err,
            "container web01 is on m1, but its check has 1 new finding; see \"zarn-lxc check "
            "web01\"\n");
  EXPECT_EQ(Location(host, "web01"), "m1");
}

TEST_F(ClusterE2E, ListAndCheckAnswerWithAMemberOffline) {
  auto state = ThreeMembers();
  // web03 runs on m2, so one tenant sits on a member that cannot be asked. The golden file also
  // holds the exit status of each command, so no separate expectation is needed for it.
  state["members"]["m2"]["status"] = "Offline";
  Host host(state.dump());
  host.RealKamcmd();
  SeedThree(host);

  std::string transcripts;
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"list"}, {"list", "--format", "json"}, {"check"}}) {
    transcripts += Transcript(args, host.Run(args));
  }
  ExpectGolden("cluster/offline.txt", transcripts);
}

TEST_F(ClusterE2E, LaunchPlacesOnTheTargetWithTheSettingsFilesPoolAndProxy) {
  auto state = ThreeMembers();
  state["containers"] = nlohmann::json::object();
  Host host(state.dump());
  host.RealKamcmd();
  host.DefaultHttpsSite();
  const std::string settings = host.box().Overlay("/etc/zarn-lxc") + "/zarn-lxc.conf";
  host.Interface("tenant0", "10.0.3.2/24");
  Spit(settings, "# front host\nproxy_interface = tenant0\nstorage_pool = data\n");

  RunOutput run = host.Run({"launch", "img", "t1", "--target", "m2", "--hd", "2GiB"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Location(host, "t1"), "m2");
  EXPECT_THAT(host.Events(),
              HasSubstr("lxc config device add t1 root disk pool=data path=/ size=2GiB\n"));
  EXPECT_THAT(host.File("t1", kSettings), HasSubstr("outboundproxy=10.0.3.2,force\n"));

  RunOutput placed = host.Run({"init", "img", "t2", "--hd", "2GiB"});
  EXPECT_EQ(placed.status, 0) << placed.err;
  EXPECT_EQ(Location(host, "t2"), "m1");  // the simulator's scheduler: the first online member

  RunOutput missing = host.Run({"init", "img", "t3", "--target", "m9", "--hd", "2GiB"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "failed to initialize container: Error: Cluster member not found\n\n");

  // A settings file the tool cannot use stops a launch before LXD is asked.
  Spit(settings, "proxy_interface = tenant0\nstorage-pool = data\n");
  host.ClearEvents();
  RunOutput bad = host.Run({"launch", "img", "t4", "--hd", "2GiB"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "/etc/zarn-lxc/zarn-lxc.conf:2: unknown key \"storage-pool\" (known: "
            "database_nodes, database_password_file, database_user, default_cpu, default_mem, "
            "fronts, kamailio_reload_delta, limits_processes, lxd_client, proxy_address, "
            "proxy_interface, storage_pool)\n");
  EXPECT_EQ(host.Events(), "");
}

}  // namespace
}  // namespace zarn::testing
