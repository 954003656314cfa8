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
using ::testing::Not;

class IdentityE2E : public WithKamailio {};

std::string DidOf(const std::string& name) {
  Rows rows = Services().Query("SELECT did FROM domain WHERE domain = ? AND BINARY domain = ?",
                               {mysql::Param::Text(name), mysql::Param::Text(name)});
  return rows.empty() ? "" : rows[0][0];
}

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

// A host whose tenants were registered before the tenant table: check
// --fix records the tenants whose records are plainly their own, and leaves
// records that only an address ties to a container as they are.
TEST_F(IdentityE2E, AHostFromBeforeTheTenantTableIsAdoptedWhereItsRecordsAreUnambiguous) {
  Host host(R"({"containers": {"web01": )" +
            TenantContainer("RUNNING", "10.0.3.15", "web01", Settings("web01")) + R"(, "new09": )" +
            TenantContainer("RUNNING", "10.0.3.16", "new09", "") + "}}");
  host.RealKamcmd();
  host.DefaultHttpsSite();
  host.Seed("web01", "10.0.3.15", 1, /*site=*/true, /*tenant_row=*/false);
  host.Seed("old09", "10.0.3.16", 2, /*site=*/false, /*tenant_row=*/false);
  AddRule("4930123*", 1);
  AddRule("4940555*", 2);
  ReloadKamailio();

  RunOutput check = host.Run({"check"});
  EXPECT_EQ(check.status, 2);
  EXPECT_THAT(check.out, HasSubstr("tenant row of web01 (did 1)"));
  EXPECT_THAT(check.out, Not(HasSubstr("tenant row of old09")));

  RunOutput fix = host.Run({"check", "--fix", "--prune"});
  EXPECT_THAT(fix.out, Not(HasSubstr("finishing its rename")));
  EXPECT_EQ(Services().Query("SELECT did, name, uuid, address FROM zarn_tenant"),
            (Rows{{"1", "web01", host.lxc().Container("web01")["uuid"].get<std::string>(),
                   "10.0.3.15"}}));
  // old09's records only share new09's address: kept, and not new09's.
  EXPECT_EQ(DidOf("old09"), "2");
  EXPECT_EQ(DidOf("new09"), "");
  EXPECT_EQ(Services().Query("SELECT match_exp, attrs FROM dialplan ORDER BY attrs"),
            (Rows{{"4930123*", "1"}, {"4940555*", "2"}}));
  RunOutput after = host.Run({"check", "web01"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
}

// A tenant's root user answering for another tenant's address, or taking
// the host's: check names it, and no repair registers anybody there.
TEST_F(IdentityE2E, AnAddressATenantTakesIsAFindingAndNeverRegistered) {
  Host host;
  host.RealKamcmd();
  host.DefaultHttpsSite();
  ASSERT_EQ(host.Run({"launch", "tenant-image", "a1", "--hd", "15GB"}).status, 0);
  ASSERT_EQ(host.Run({"launch", "tenant-image", "b1", "--hd", "15GB"}).status, 0);
  const Rows domains = Domains();
  auto reports = [&](const std::vector<std::string>& addresses) {
    Json state = host.lxc().State();
    state["containers"]["a1"]["ipv4"] = addresses;
    host.lxc().Write(state.dump());
  };

  reports({"10.0.3.100", "10.0.3.101"});  // a1 adds b1's address
  RunOutput check = host.Run({"check"});
  EXPECT_EQ(check.status, 2);
  EXPECT_THAT(check.out, HasSubstr("also 10.0.3.101"));
  EXPECT_THAT(check.out, HasSubstr("container a1 reports it too"));
  EXPECT_EQ(host.Run({"check", "--fix"}).status, 2);
  EXPECT_EQ(Domains(), domains);

  reports({"10.0.3.1"});  // a1 takes the host's address
  check = host.Run({"check", "a1"});
  EXPECT_EQ(check.status, 2);
  EXPECT_THAT(check.out, HasSubstr("address 10.0.3.1"));
  host.Run({"check", "--fix"});
  EXPECT_EQ(DidOf("10.0.3.1"), "");
  EXPECT_EQ(Domains(), domains);

  reports({"10.0.3.100"});
  check = host.Run({"check"});
  EXPECT_EQ(check.status, 0) << check.out;
}

// What LXD loses when a container is deleted behind the tool's back (`lxc
// delete`, or a delete whose Kamailio step failed): the container, and
// nothing of its records.
void LoseContainer(Host& host, const std::string& name) {
  Json state = host.lxc().State();
  state["containers"].erase(name);
  host.lxc().Write(state.dump());
}

// Each tenant's did, name and DID rules, in did order.
Rows Ownership() {
  return Services().Query(
      "SELECT t.did, t.name, COALESCE((SELECT GROUP_CONCAT(match_exp ORDER BY match_exp) FROM "
      "dialplan WHERE attrs = t.did), '') FROM zarn_tenant AS t ORDER BY t.did");
}

// The incidents in which a repair that judged by names and addresses handed
// one tenant's numbers to another; after each, the repair an operator runs,
// and every tenant's did, rules and rows where they belong.
TEST_F(IdentityE2E, NoRepairHandsATenantsNumbersToAnother) {
  struct Case {
    const char* what;
    std::function<void(Host&)> incident;
    std::vector<std::vector<std::string>> repair;
    Rows ownership;  // after the repair
  };
  const Case cases[] = {
      {"1: a new container gets the address of a tenant deleted behind the tool's back",
       [](Host& host) {
         LoseContainer(host, "b1");
         ASSERT_EQ(host.Run({"init", "tenant-image", "n1", "--hd", "15GB"}).status, 0);
         host.lxc().SetAddress("n1", "10.0.3.101");
         ASSERT_EQ(host.Run({"start", "n1"}).status, 0);
         // Not its rename: the records stay b1's, and n1 gets none of them.
         RunOutput fix = host.Run({"check", "--fix"});
         EXPECT_THAT(fix.out, Not(HasSubstr("finishing its rename")));
         EXPECT_EQ(DidOf("n1"), "");
       },
       // The orphan's records go; then n1 is wired in under a did of its own.
       {{"check", "--fix", "--prune"}, {"config", "n1"}},
       {{"1", "a1", "4930123*"}, {"3", "n1", ""}}},
      {"2: a restored tenant's did is not given again",
       [](Host& host) {
         const std::string file = host.box().dir() + "/b1.tar";
         ASSERT_EQ(host.Run({"backup", "b1", file}).status, 0);
         ASSERT_EQ(host.Run({"delete", "b1"}).status, 0);
         RunOutput restore = host.Run({"restore", file});
         ASSERT_EQ(restore.status, 0) << restore.err;
         ASSERT_EQ(host.Run({"launch", "tenant-image", "n1", "--hd", "15GB"}).status, 0);
       },
       {},
       {{"1", "a1", "4930123*"}, {"2", "b1", "4940555*"}, {"3", "n1", ""}}},
      {"3: a rename onto a name whose records were left behind",
       [](Host& host) {
         LoseContainer(host, "b1");
         ASSERT_EQ(host.Run({"stop", "a1"}).status, 0);
         RunOutput rename = host.Run({"rename", "a1", "b1"});
         EXPECT_EQ(rename.status, 1);
         EXPECT_EQ(rename.err,
                   "b1 has records of its own (did 2): remove them first (check --fix "
                   "--prune)\n");
         ASSERT_EQ(host.Run({"start", "a1"}).status, 0);
       },
       {{"check", "--fix", "--prune"}},
       {{"1", "a1", "4930123*"}}},
      {"4: an alias of the operator's has the name of a new container",
       [](Host& host) {
         Services().Exec("INSERT INTO domain(domain, did) VALUES ('sales', '1')");
         ReloadKamailio();
         EXPECT_EQ(host.Run({"launch", "tenant-image", "sales", "--hd", "15GB"}).status, 1);
         for (int run = 0; run < 2; ++run) {
           RunOutput fix = host.Run({"check", "--fix"});
           EXPECT_EQ(fix.status, 1);
           EXPECT_THAT(fix.out + fix.err,
                       HasSubstr("domain row sales is under did 1, tenant a1's"));
           EXPECT_EQ(DidOf("a1"), "1");
         }
         // The operator gives the name up; the container is wired in.
         Services().Exec("DELETE FROM domain WHERE domain = 'sales'");
       },
       {{"check", "--fix"}},
       {{"1", "a1", "4930123*"}, {"2", "b1", "4940555*"}, {"3", "sales", ""}}},
      {"5: a delete of a name differing only in letter case",
       [](Host& host) {
         EXPECT_EQ(host.Run({"delete", "A1"}).status, 0);
       },
       {},
       {{"1", "a1", "4930123*"}, {"2", "b1", "4940555*"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host host;
    host.RealKamcmd();
    host.DefaultHttpsSite();
    ASSERT_EQ(host.Run({"launch", "tenant-image", "a1", "--hd", "15GB"}).status, 0);
    ASSERT_EQ(host.Run({"launch", "tenant-image", "b1", "--hd", "15GB"}).status, 0);
    AddRule("4930123*", 1);
    AddRule("4940555*", 2);
    ReloadKamailio();
    c.incident(host);
    if (HasFatalFailure()) {
      return;
    }
    for (const auto& args : c.repair) {
      RunOutput run = host.Run(args);
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
    EXPECT_EQ(Ownership(), c.ownership);
    for (const auto& row : c.ownership) {
      EXPECT_EQ(DidOf(row[1]), row[0]) << row[1];
    }
    RunOutput check = host.Run({"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
}

}  // namespace
}  // namespace zarn::testing
