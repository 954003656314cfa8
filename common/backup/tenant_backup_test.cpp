// A tenant's backup and restore, in this process against the private
// MariaDB, with LXD's client answered by the simulator (its snapshot, copy,
// export and import; tests/support/database_host.h): the rows read back
// equal, a restore over a tenant that exists is refused before anything
// changes, and a step that fails leaves the tables as they were.
#include "common/backup/tenant_backup.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/backup/backup.h"
#include "common/host/host_paths.h"
#include "common/kamalioFunc.h"
#include "tests/support/database_host.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kUuid[] = "5eed0000-0000-4000-8000-000000000005";

// Kamailio's four tables, and the tenant table without the identity (an
// import gives the container a new one).
DbRows RoutingRows() {
  DbRows rows;
  for (DbRow row : SimulatedHost::AllRows()) {
    if (row[0] == "zarn_tenant") {
      row = {row[0], row[1], row[2], row[5]};
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// A running tenant t1 under did 5 with two DID rules and an operator's
// second destination, its site enabled, and a tenant t3 beside it.
class TenantBackupTest : public DatabaseHostTest {
 protected:
  void SetUp() override {
    DatabaseHostTest::SetUp();
    if (IsSkipped() || HasFailure()) {
      return;
    }
    SimulatedHost::DefaultHttpsSite();
    host_.SetLxd({{"containers",
                   {{"t1", Json::parse(TenantContainer("RUNNING", "10.0.3.15", "t1", kUuid))},
                    {"t3", Json::parse(TenantContainer("RUNNING", "10.0.3.16", "t3"))}}}});
    host_.Seed("t1", "10.0.3.15", 5);
    host_.Rule("4930123*", 5);
    host_.Rule("4940555[0-9]", 5);
    Database().Exec(
        "INSERT INTO dispatcher(setid, destination, flags, priority, attrs, description) VALUES "
        "(5, 'sip:10.0.3.15:5080', 8, 2, 'weight=50;duid=fax', 't1 fax')");
    host_.Seed("t3", "10.0.3.16", 7);
    host_.Rule("4989*", 7);
    file_ = host_.dir() + "/t1.tar";
  }

  // A backup of t1 in file_.
  void BackUp() {
    auto written = BackupTenant("t1", file_, /*verify=*/true);
    ASSERT_TRUE(written) << written.error().message << "\n" << host_.sys().printed();
    ASSERT_EQ(*written, file_);
  }
  // t1 gone as `delete` leaves it: no container, no records, no site.
  void DeleteT1() {
    ASSERT_TRUE(KamailioRemove("t1", Database().Db()));
    Json state = host_.Lxd();
    state["containers"].erase("t1");
    host_.SetLxd(state);
    fs::remove("/etc/apache2/sites-enabled/container-t1.conf");
    fs::remove("/etc/apache2/sites-available/container-t1.conf");
  }
  std::vector<std::string> ContainerNames() {
    std::vector<std::string> names;
    const Json state = host_.Lxd();
    for (const auto& [name, entry] : state["containers"].items()) {
      names.push_back(name);
    }
    return names;
  }
  bool LxdWasAsked(const std::string& words) {
    for (const std::string& call : host_.LxdCalls()) {
      if (call.starts_with("lxc " + words)) {
        return true;
      }
    }
    return false;
  }
  static std::vector<std::string> Markers() {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(RunDirectory() + "/backups", ignored)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  SimulatedHost host_;
  std::string file_;
};

TEST_F(TenantBackupTest, TheBackupHoldsTheTenantsRowsAsTheDatabaseHasThem) {
  auto recorded = ReadTenantRecords("t1", Database().Db());
  ASSERT_TRUE(recorded) << recorded.error().message;
  const DbRows before = SimulatedHost::AllRows();
  BackUp();

  auto manifest = backup::ReadArchive(file_);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->records, *recorded);
  EXPECT_EQ(manifest->records.did, "5");
  EXPECT_EQ(manifest->records.rules.size(), 2u);
  EXPECT_EQ(manifest->records.dispatcher.size(), 2u);
  EXPECT_EQ(manifest->name, "t1");
  EXPECT_EQ(manifest->host, kHostFqdn);
  EXPECT_EQ(manifest->address, "10.0.3.15");
  EXPECT_TRUE(manifest->running);
  EXPECT_EQ(manifest->limits["limits.memory"], "1GiB");
  EXPECT_EQ(manifest->site, "enabled");
  // Reading changes nothing, and the snapshot, its copy and the run's
  // marker are gone again; the tenant kept running.
  EXPECT_EQ(SimulatedHost::AllRows(), before);
  EXPECT_EQ(ContainerNames(), (std::vector<std::string>{"t1", "t3"}));
  EXPECT_TRUE(host_.Container("t1")["snapshots"].empty());
  EXPECT_EQ(host_.Container("t1")["state"], "RUNNING");
  EXPECT_EQ(Markers(), std::vector<std::string>{});
}

// A backup whose LXD step fails leaves nothing of itself: no file, no
// snapshot or copy, no marker, and the tables as they were.
TEST_F(TenantBackupTest, ABackupWhoseLxdStepFailsLeavesNothing) {
  for (const char* step : {"snapshot", "copy", "export"}) {
    SCOPED_TRACE(step);
    Json state = host_.Lxd();
    state.erase("fail");
    host_.SetLxd(state);
    host_.FailLxd(step, 1, std::string("Error: ") + step + " refused\n");
    const DbRows before = SimulatedHost::AllRows();
    auto written = BackupTenant("t1", file_, /*verify=*/true);
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message, HasSubstr(std::string(step) + " refused"));
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(ContainerNames(), (std::vector<std::string>{"t1", "t3"}));
    EXPECT_TRUE(host_.Container("t1")["snapshots"].empty());
    EXPECT_EQ(Markers(), std::vector<std::string>{});
    EXPECT_EQ(SimulatedHost::AllRows(), before);
  }
}

TEST_F(TenantBackupTest, ARestoreBringsBackEveryRowAsItWas) {
  const DbRows before = RoutingRows();
  BackUp();
  DeleteT1();
  ASSERT_NE(RoutingRows(), before);

  auto restored = RestoreTenant(file_, "", "");
  ASSERT_TRUE(restored) << restored.error().message << "\n" << host_.sys().printed();
  EXPECT_EQ(*restored, "t1");
  EXPECT_EQ(RoutingRows(), before);
  const Json t1 = host_.Container("t1");
  ASSERT_FALSE(t1.is_null());
  EXPECT_EQ(t1["state"], "RUNNING");
  EXPECT_EQ(t1["config"]["limits.memory"], "1GiB");
  EXPECT_FALSE(t1["config"].contains(std::string(kRestoreKey)));
  EXPECT_EQ(host_.File("t1", kPbxSettingsPath), PbxSettings("t1"));
  EXPECT_EQ(SimulatedHost::Site("t1"), "enabled");
  EXPECT_EQ(ContainerNames(), (std::vector<std::string>{"t1", "t3"}));
}

// A did once given is never another's: with t1's did taken meanwhile, the
// restore registers t1 under a new did and its rules follow it; the rows of
// the tenant that holds did 5 now are untouched.
TEST_F(TenantBackupTest, ARestoreWhoseDidIsTakenTakesANewOneAndLeavesTheHoldersRows) {
  BackUp();
  DeleteT1();
  host_.Seed("t9", "10.0.3.99", 5, /*site=*/false);
  auto holder = [] {
    return Database().Query(
        "SELECT 'domain', domain FROM domain WHERE did = '5' UNION ALL SELECT 'dispatcher', "
        "destination FROM dispatcher WHERE setid = 5 UNION ALL SELECT 'dialplan', match_exp FROM "
        "dialplan WHERE attrs = '5' ORDER BY 1, 2");
  };
  const DbRows t9 = holder();

  auto restored = RestoreTenant(file_, "", "");
  ASSERT_TRUE(restored) << restored.error().message << "\n" << host_.sys().printed();
  EXPECT_THAT(host_.sys().printed(),
              HasSubstr("I: did 5 is taken: t1 and its rules are under did "));
  EXPECT_EQ(holder(), t9);
  const DbRows did = Database().Query("SELECT did FROM domain WHERE domain = 't1'");
  ASSERT_EQ(did.size(), 1u);
  EXPECT_NE(did[0][0], "5");
  EXPECT_EQ(Database().Query("SELECT match_exp FROM dialplan WHERE attrs = ? ORDER BY match_exp",
                             {mysql::Param::Text(did[0][0])}),
            (DbRows{{"4930123*"}, {"4940555[0-9]"}}));
  EXPECT_EQ(Database().Query("SELECT did, name FROM zarn_tenant WHERE name = 't1'"),
            (DbRows{{did[0][0], "t1"}}));
}

// Whatever the restore would take from another is refused before LXD
// imports anything: the tables and LXD's containers stay as they were.
TEST_F(TenantBackupTest, ARestoreOverWhatExistsIsRefusedBeforeAnythingChanges) {
  BackUp();
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* as;  // the restored name; "" for the recorded one
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"LXD lists the tenant", [] {}, "", "container t1 exists: LXD lists it; nothing changed"},
      {"LXD lists the new name", [] {}, "t3", "container t3 exists: LXD lists it; nothing changed"},
      {"the database holds the tenant's records",
       [this] {
         Json state = host_.Lxd();
         state["containers"].erase("t1");
         host_.SetLxd(state);
       },
       "", "t1 is registered in Kamailio's database (did 5); nothing changed"},
      {"another tenant routes its numbers", [] {}, "t2",
       "the manifest's rules 4930123*, 4940555[0-9] are routed to another tenant already (did "
       "5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const DbRows rows = SimulatedHost::AllRows();
    const std::vector<std::string> containers = ContainerNames();
    auto restored = RestoreTenant(file_, c.as, "");
    ASSERT_FALSE(restored);
    EXPECT_THAT(restored.error().message, HasSubstr(c.refusal));
    EXPECT_EQ(SimulatedHost::AllRows(), rows);
    EXPECT_EQ(ContainerNames(), containers);
    EXPECT_FALSE(LxdWasAsked("import"));
  }
}

// A restore that fails on the way leaves the tables as they were; the same
// restore run again finishes it.
TEST_F(TenantBackupTest, AFailedRestoreLeavesTheTablesAndIsFinishedByRunningItAgain) {
  const DbRows before = RoutingRows();
  BackUp();
  DeleteT1();
  for (const char* step : {"import", "start"}) {
    SCOPED_TRACE(step);
    const DbRows deleted = SimulatedHost::AllRows();
    host_.FailLxd(step, 1, std::string("Error: ") + step + " refused\n");
    auto restored = RestoreTenant(file_, "", "");
    ASSERT_FALSE(restored);
    EXPECT_THAT(restored.error().message, HasSubstr(std::string(step) + " refused"));
    EXPECT_EQ(SimulatedHost::AllRows(), deleted);
    Json state = host_.Lxd();
    state.erase("fail");
    host_.SetLxd(state);
  }
  auto restored = RestoreTenant(file_, "", "");
  ASSERT_TRUE(restored) << restored.error().message << "\n" << host_.sys().printed();
  EXPECT_EQ(RoutingRows(), before);
  EXPECT_EQ(ContainerNames(), (std::vector<std::string>{"t1", "t3"}));
  EXPECT_FALSE(host_.Container("t1")["config"].contains(std::string(kRestoreKey)));
}

}  // namespace
}  // namespace zarn::testing
