// A tenant's records moved to its container's new name, in this process
// against the private MariaDB, with LXD's client answered by the simulator
// (tests/support/database_host.h).
#include "common/tenant/tenant_rename.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/database_host.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kUuid[] = "5eed0000-0000-4000-8000-00000000aaaa";

// LXD has renamed t1 to t2 already (the container keeps its identity, its
// files still name t1); t1's records under did 5 with two DID rules, and
// another tenant t3 beside it.
class TenantRenameTest : public DatabaseHostTest {
 protected:
  void SetUp() override {
    DatabaseHostTest::SetUp();
    if (IsSkipped() || HasFailure()) {
      return;
    }
    Json t2 = Json::parse(TenantContainer("RUNNING", "10.0.3.15", "t1", kUuid));
    Json t3 = Json::parse(TenantContainer("RUNNING", "10.0.3.16", "t3"));
    host_.SetLxd({{"containers", {{"t2", t2}, {"t3", t3}}}});
    host_.Seed("t1", "10.0.3.15", 5, /*site=*/true, kUuid);
    host_.Rule("4930123*", 5);
    host_.Rule("4940555[0-9]", 5);
    host_.Seed("t3", "10.0.3.16", 7);
    host_.Rule("4989*", 7);
  }

  // Every row, with the name's rows as they are after a rename to `name`.
  static DbRows RowsNamed(DbRows rows, const std::string& from, const std::string& to) {
    for (DbRow& row : rows) {
      for (std::string& value : row) {
        if (value == from) {
          value = to;
        } else if (value == from + "." + kHostFqdn) {
          value = to + "." + kHostFqdn;
        }
      }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  static DbRows Sorted(DbRows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
  }

  SimulatedHost host_;
};

TEST_F(TenantRenameTest, EveryRecordFollowsTheNewNameAndNothingOfAnotherTenantMoves) {
  const DbRows before = SimulatedHost::AllRows();
  ASSERT_TRUE(RenameTenantRecords("t1", "t2", kHostProxy, kHostFqdn, Database().Db()));

  // The did, its address row, its destination and its DID rules stay; the
  // name rows and the tenant row take the new name, the identity is kept;
  // t3's rows (and its rules) are as they were.
  EXPECT_EQ(Sorted(SimulatedHost::AllRows()), RowsNamed(before, "t1", "t2"));
  EXPECT_EQ(Database().Query("SELECT did, name, uuid FROM zarn_tenant WHERE did = 5"),
            (DbRows{{"5", "t2", kUuid}}));
  EXPECT_EQ(host_.File("t2", "/etc/hostname"), "t2");
  EXPECT_THAT(host_.File("t2", "/etc/hosts"), HasSubstr("127.0.1.1 t2\n"));
  EXPECT_THAT(host_.File("t2", "/etc/hosts"), ::testing::Not(HasSubstr(" t1")));
  EXPECT_EQ(host_.File("t2", kPbxSettingsPath), PbxSettings("t2"));
  EXPECT_EQ(host_.File("t3", kPbxSettingsPath), PbxSettings("t3"));
  EXPECT_EQ(SimulatedHost::Site("t1"), "none");
  EXPECT_EQ(SimulatedHost::Site("t2"), "enabled");
  EXPECT_EQ(SimulatedHost::Site("t3"), "enabled");
  EXPECT_THAT(Slurp("/etc/apache2/sites-available/container-t2.conf"),
              HasSubstr("ServerName t2." + kHostFqdn));
  const Lines runs = host_.sys().runs();
  EXPECT_NE(std::find(runs.begin(), runs.end(),
                      RunLine(Capture::kNone, {"/bin/systemctl", "reload", "apache2"})),
            runs.end())
      << ::testing::PrintToString(runs);
  // LXD was asked about t2 only: nothing of t3's was pushed or pulled.
  for (const std::string& call : host_.LxdCalls()) {
    EXPECT_THAT(call, ::testing::Not(HasSubstr("t3"))) << call;
  }
}

// A new name that differs only in letter case from another tenant's is
// refused before anything changes: the tables, the container's files and
// the sites are as they were.
TEST_F(TenantRenameTest, ANameOfAnotherTenantButForLetterCaseChangesNothing) {
  const DbRows before = Sorted(SimulatedHost::AllRows());
  auto renamed = RenameTenantRecords("t1", "T3", kHostProxy, kHostFqdn, Database().Db());
  ASSERT_FALSE(renamed);
  EXPECT_THAT(renamed.error().message, HasSubstr("T3"));
  EXPECT_EQ(Sorted(SimulatedHost::AllRows()), before);
  EXPECT_EQ(host_.LxdCalls(), std::vector<std::string>{});
  EXPECT_EQ(SimulatedHost::Site("t1"), "enabled");
  EXPECT_EQ(host_.File("t2", "/etc/hostname"), "t1\n");
}

}  // namespace
}  // namespace zarn::testing
