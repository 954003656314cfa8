// Whose records are whose, through the real binary: every tenant the tool
// registers has one row in its tenant table with the container's identity,
// a did that no other tenant ever had, and a name that no other tenant's
// differs from in letter case alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;

class IdentityE2E : public WithKamailio {};

Rows TenantRows() {
  return Services().Query("SELECT did, name, uuid, hwaddr, address FROM zarn_tenant ORDER BY did");
}

// The row a launch leaves for the container the simulator holds.
Row RowOf(const Host& host, const std::string& did, const std::string& name,
          const std::string& address) {
  Json container = host.lxc().Container(name);
  return {did, name, container["uuid"].get<std::string>(), container["hwaddr"].get<std::string>(),
          address};
}

TEST_F(IdentityE2E, LaunchRecordsTheContainerAndADeletedTenantsDidIsNeverGivenAgain) {
  Host host;
  for (const char* name : {"web01", "web02"}) {
    RunOutput run = host.Run({"launch", "tenant-image", name, "--hd", "15GB"});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // The simulator gives containers 10.0.3.100 onwards.
  EXPECT_EQ(TenantRows(), (Rows{RowOf(host, "1", "web01", "10.0.3.100"),
                                RowOf(host, "2", "web02", "10.0.3.101")}));
  EXPECT_NE(TenantRows()[0][2], "");
  EXPECT_NE(TenantRows()[0][2], TenantRows()[1][2]);

  RunOutput deleted = host.Run({"delete", "web02"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  RunOutput launched = host.Run({"launch", "tenant-image", "web03", "--hd", "15GB"});
  ASSERT_EQ(launched.status, 0) << launched.err;
  EXPECT_EQ(TenantRows(), (Rows{RowOf(host, "1", "web01", "10.0.3.100"),
                                RowOf(host, "3", "web03", "10.0.3.102")}));
  EXPECT_EQ(Services().Query("SELECT DISTINCT did FROM domain WHERE domain LIKE 'web03%'"),
            (Rows{{"3"}}));
}

TEST_F(IdentityE2E, ANameDifferingOnlyInLetterCaseReachesNoOtherTenant) {
  Host host;
  host.RealKamcmd();
  ASSERT_EQ(host.Run({"launch", "tenant-image", "t1", "--hd", "15GB"}).status, 0);
  AddRule("4930123*", 1);
  ReloadKamailio();
  const Rows domains = Domains();
  const Rows dispatchers = Dispatchers();
  const Rows tenants = TenantRows();
  const std::string refused =
      "tenant name T1 differs only in letter case from tenant t1: Kamailio's tables cannot tell "
      "them apart\n";
  host.ClearEvents();

  // Refused before the container exists.
  RunOutput launch = host.Run({"launch", "tenant-image", "T1", "--hd", "15GB"});
  EXPECT_EQ(launch.status, 1);
  EXPECT_EQ(launch.err, refused);
  EXPECT_EQ(host.Events(), "");
  EXPECT_TRUE(host.lxc().Container("T1").is_null());

  // Only T1 is deleted, which LXD does not have; t1 keeps its rows, rules
  // and site.
  RunOutput del = host.Run({"delete", "T1"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(Domains(), domains);
  EXPECT_EQ(Dispatchers(), dispatchers);
  EXPECT_EQ(Services().Query("SELECT match_exp, attrs FROM dialplan"), (Rows{{"4930123*", "1"}}));
  EXPECT_EQ(TenantRows(), tenants);
  EXPECT_EQ(host.Site("t1"), "enabled");

  RunOutput kamcfg = host.Run({"kamcfg", "gen", "T1", "10.0.3.9"});
  EXPECT_EQ(kamcfg.status, 1);
  EXPECT_THAT(kamcfg.err, HasSubstr(refused));
  EXPECT_EQ(Domains(), domains);
  EXPECT_EQ(TenantRows(), tenants);

  RunOutput check = host.Run({"check", "t1"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
}  // namespace zarn::testing
