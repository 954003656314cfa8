// The client the tool runs, LXD's or Incus's (the simulator answering as
// each does): the snapshot and its deletion, the two calls whose form
// differs, in a backup and in check --fix; the client the host has when the
// settings name none; and the messages that name the client.
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;

class ClientE2E : public WithKamailio {
 protected:
  // A wired running tenant t1 under did 5, whose volatile.uuid is kUuid.
  static constexpr char kUuid[] = "5eed0000-0000-4000-8000-000000000005";
  static std::string TenantHost(const std::string& snapshots = "{}") {
    Json t1 = Json::parse(TenantContainer("RUNNING", "10.0.3.15", "t1", Settings("t1"),
                                          R"({"limits.memory": "1GiB"})"));
    t1["uuid"] = kUuid;
    t1["snapshots"] = Json::parse(snapshots);
    return Json{{"containers", {{"t1", t1}}}}.dump();
  }
  static void Wire(Host& host) {
    host.RealKamcmd();
    host.DefaultHttpsSite();
    host.Seed("t1", "10.0.3.15", 5);
    AddRule("4930123*", 5);
    ReloadKamailio();
  }
};

// The calls of the snapshots (a snapshot's, or a delete of NAME/SNAPSHOT),
// a backup's run number made N.
std::vector<Argv> SnapshotCalls(const LxcSim& lxc) {
  std::vector<Argv> calls;
  for (Argv call : lxc.Calls()) {
    const bool snapshot = call.size() > 1 && call[1] == "snapshot";
    const bool of_snapshot =
        call.size() > 2 && call[1] == "delete" && call[2].find('/') != std::string::npos;
    if (snapshot || of_snapshot) {
      for (auto& word : call) {
        word = std::regex_replace(word, std::regex("zarn-backup-[0-9]+"), "zarn-backup-N");
      }
      calls.push_back(call);
    }
  }
  return calls;
}

// Each client with and without the setting: a backup of a running tenant
// snapshots it and deletes the snapshot in that client's form, and leaves
// no snapshot (Incus refuses LXD's snapshot, failing the backup, and
// deletes nothing by LXD's delete, so that snapshots pile up).
TEST_F(ClientE2E, ABackupSnapshotsAndDeletesTheSnapshotInTheClientsForm) {
  struct Case {
    const char* name;
    SimClient client;
    const char* settings;
    std::vector<Argv> calls;
  };
  const Case cases[] = {
      {"LXD by default",
       SimClient::kLxd,
       "",
       {{"lxc", "snapshot", "t1", "zarn-backup-N"}, {"lxc", "delete", "t1/zarn-backup-N"}}},
      {"LXD set",
       SimClient::kLxd,
       "lxd_client = lxc\n",
       {{"lxc", "snapshot", "t1", "zarn-backup-N"}, {"lxc", "delete", "t1/zarn-backup-N"}}},
      {"Incus set",
       SimClient::kIncus,
       "lxd_client = incus\n",
       {{"incus", "snapshot", "create", "t1", "zarn-backup-N"},
        {"incus", "snapshot", "delete", "t1", "zarn-backup-N"}}},
      // No LXD client on the host, nothing set: Incus's.
      {"Incus alone",
       SimClient::kIncus,
       "",
       {{"incus", "snapshot", "create", "t1", "zarn-backup-N"},
        {"incus", "snapshot", "delete", "t1", "zarn-backup-N"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(TenantHost(), c.client);
    host.MoreSettings(c.settings);
    Wire(host);
    host.lxc().ClearCalls();
    const std::string file = host.box().dir() + "/t1.tar";
    RunOutput backup = host.Run({"backup", "t1", file});
    EXPECT_EQ(backup.status, 0) << backup.out << backup.err;
    EXPECT_THAT(backup.out, HasSubstr("Backup of t1 written to " + file + "\n"));
    EXPECT_EQ(SnapshotCalls(host.lxc()), c.calls);
    EXPECT_TRUE(host.lxc().Container("t1")["snapshots"].empty())
        << host.lxc().Container("t1")["snapshots"].dump();
    EXPECT_EQ(host.lxc().State()["containers"].size(), 1u);
    // The file restores: the export and the import are the same calls.
    ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
    RunOutput restore = host.Run({"restore", file});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    EXPECT_EQ(host.lxc().Container("t1")["state"].get<std::string>(), "RUNNING");
  }
}

// An interrupted backup's snapshot is a finding under either client, and
// check --fix deletes it in the client's form.
TEST_F(ClientE2E, CheckFixDeletesALeftSnapshotInTheClientsForm) {
  const std::string snapshots = R"({"zarn-backup-678901234": {}, "nightly": {}})";
  struct Case {
    SimClient client;
    const char* settings;
    Argv deletion;
  };
  const Case cases[] = {
      {SimClient::kLxd, "", {"lxc", "delete", "t1/zarn-backup-N"}},
      {SimClient::kIncus,
       "lxd_client = incus\n",
       {"incus", "snapshot", "delete", "t1", "zarn-backup-N"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deletion[0]);
    Host host(TenantHost(snapshots), c.client);
    host.MoreSettings(c.settings);
    Wire(host);
    RunOutput check = host.Run({"check", "--format", "json"});
    EXPECT_EQ(check.status, 2) << check.out << check.err;
    EXPECT_THAT(Findings(check),
                ::testing::Contains("t1 lxd: no snapshot t1/zarn-backup-678901234 | snapshot "
                                    "t1/zarn-backup-678901234 of an interrupted backup"));
    host.lxc().ClearCalls();
    RunOutput fixed = host.Run({"check", "--fix"});
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    EXPECT_THAT(fixed.out, HasSubstr("I: removed snapshot t1/zarn-backup-678901234, left by an "
                                     "interrupted backup\n"));
    EXPECT_EQ(SnapshotCalls(host.lxc()), std::vector<Argv>{c.deletion});
    const Json t1 = host.lxc().Container("t1");
    std::vector<std::string> left;
    for (const auto& [snap, entry] : t1["snapshots"].items()) {
      left.push_back(snap);
    }
    EXPECT_EQ(left, std::vector<std::string>{"nightly"});
    EXPECT_EQ(host.Run({"check"}).status, 0);
  }
}

// Every message that names the client names the one the host runs.
TEST_F(ClientE2E, MessagesNameTheClientTheHostRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string lxd;    // LXD's client
    std::string incus;  // Incus's
  };
  const Case cases[] = {
      {"a listing the daemon refuses",
       {"list"},
       "lxc list: exit status 1\n",
       "incus list: exit status 1\n"},
      // Where the client's own words are asked for.
      {"an export without the listing",
       {"did", "export"},
       "lxc list: Error: Get \"http://unix.socket/1.0\": dial unix /var/lib/lxd/unix.socket: "
       "connect: no such file or directory\n",
       "incus list: Error: Get \"http://unix.socket/1.0\": dial unix /var/lib/incus/unix.socket: "
       "connect: no such file or directory\n"},
      {"res inf's hint",
       {"res", "inf", "t1"},
       "Not implemented yet. Use 'lxc config show t1' instead\n",
       "Not implemented yet. Use 'incus config show t1' instead\n"},
      {"check's advice",
       {"check", "t1"},
       "I: t1: no memory and no process limit, so it can take the host's memory or PIDs (res cfg "
       "t1 --mem SIZE; lxc config set t1 limits.processes N)\n",
       "I: t1: no memory and no process limit, so it can take the host's memory or PIDs (res cfg "
       "t1 --mem SIZE; incus config set t1 limits.processes N)\n"},
  };
  for (const Case& c : cases) {
    for (SimClient client : {SimClient::kLxd, SimClient::kIncus}) {
      const bool incus = client == SimClient::kIncus;
      SCOPED_TRACE(std::string(c.name) + (incus ? " (incus)" : " (lxc)"));
      Json state = Json::parse(
          OneContainer("t1", TenantContainer("RUNNING", "10.0.3.15", "t1", Settings("t1"))));
      if (c.args[0] == "list" || c.args[0] == "did") {
        state["daemon"] = false;
      }
      Host host(state.dump(), client);
      host.MoreSettings(incus ? "lxd_client = incus\n" : "");
      host.RealKamcmd();
      host.DefaultHttpsSite();
      host.Seed("t1", "10.0.3.15", 5);
      RunOutput run = host.Run(c.args);
      EXPECT_THAT(run.out + run.err, HasSubstr(incus ? c.incus : c.lxd));
    }
  }
}

}  // namespace
}  // namespace zarn::testing
