// The tool's tenant table on the private server: one row per tenant, written
// with its rows in Kamailio's tables, dids given once and never again, and
// names that Kamailio's tables cannot tell apart kept apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/kamailio/tenant_table.h"
#include "common/kamalioFunc.h"
#include "tests/db/tool.h"
#include "tests/support/scripted_system.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using Rows = std::vector<Row>;

const tenants::Identity kIdentity1{.uuid = "c99cc201-0000-4000-8000-000000000001",
                                   .hwaddr = "00:16:3e:00:00:01"};
const tenants::Identity kIdentity2{.uuid = "c99cc201-0000-4000-8000-000000000002",
                                   .hwaddr = "00:16:3e:00:00:02"};

class TenantTableTest : public KamailioRowsTest {
 protected:
  Rows Tenants() {
    return Query("SELECT did, name, uuid, hwaddr, address FROM zarn_tenant ORDER BY did");
  }
  // Every row of the four tables, as the tenant rows must agree with them.
  Rows KamailioRows() {
    return Query(
        "SELECT 'domain', domain, did FROM domain UNION ALL SELECT 'attr', value, did FROM "
        "domain_attrs UNION ALL SELECT 'dispatcher', destination, setid FROM dispatcher UNION ALL "
        "SELECT 'rule', match_exp, attrs FROM dialplan ORDER BY 1, 2");
  }
};

TEST_F(TenantTableTest, EveryCommandKeepsTheTenantRowTrue) {
  ASSERT_TRUE(KamalioCreate("web1", "10.0.3.15", kFqdn, db(), kIdentity1));
  ASSERT_TRUE(KamalioCreate("web2", "10.0.3.16", kFqdn, db(), kIdentity2));
  EXPECT_EQ(Tenants(), (Rows{{"1", "web1", kIdentity1.uuid, kIdentity1.hwaddr, "10.0.3.15"},
                             {"2", "web2", kIdentity2.uuid, kIdentity2.hwaddr, "10.0.3.16"}}));

  // Registered again by hand (no identity given): the did and the
  // container's identity stay the tenant's.
  ASSERT_TRUE(KamailioReplace("web1", "10.0.3.25", kFqdn, db()));
  auto renamed = KamailioRename("web1", "web3", kFqdn, db());
  ASSERT_TRUE(renamed) << renamed.error().message;
  ASSERT_TRUE(KamailioReaddress("web3", "10.0.3.35", kFqdn, db()));
  EXPECT_EQ(Tenants(), (Rows{{"1", "web3", kIdentity1.uuid, kIdentity1.hwaddr, "10.0.3.35"},
                             {"2", "web2", kIdentity2.uuid, kIdentity2.hwaddr, "10.0.3.16"}}));
  EXPECT_EQ(Query("SELECT domain FROM domain WHERE did = '1' ORDER BY id"),
            (Rows{{"web3"}, {"web3.pbx.example.net"}, {"10.0.3.35"}}));

  // Its name row lost: registered again under the did its row names, with
  // its DID rules.
  services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (1, 1, 2, '5551*', 0, '', '', '1')");
  services().Exec("DELETE FROM domain WHERE domain = 'web3'");
  ASSERT_TRUE(KamailioReplace("web3", "10.0.3.36", kFqdn, db()));
  EXPECT_EQ(Query("SELECT domain FROM domain WHERE did = '1' ORDER BY id"),
            (Rows{{"web3"}, {"web3.pbx.example.net"}, {"10.0.3.36"}}));
  EXPECT_EQ(Query("SELECT match_exp, attrs FROM dialplan"), (Rows{{"5551*", "1"}}));

  ASSERT_TRUE(KamailioRemove("web3", db()));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM dialplan"), (Rows{{"0"}}));
  EXPECT_EQ(Tenants(), (Rows{{"2", "web2", kIdentity2.uuid, kIdentity2.hwaddr, "10.0.3.16"}}));
  ASSERT_TRUE(RemoveTenantDid("2", db()));
  EXPECT_EQ(Tenants(), Rows{});
  EXPECT_EQ(KamailioRows(), Rows{});
}

TEST_F(TenantTableTest, AFailedRegistrationLeavesNoTenantRow) {
  // The address row is another's: the insert fails, and the transaction
  // takes the tenant row with it.
  services().Exec("INSERT INTO domain(domain, did) VALUES ('10.0.3.15', '9')");
  EXPECT_FALSE(KamalioCreate("web1", "10.0.3.15", kFqdn, db(), kIdentity1));
  EXPECT_EQ(Tenants(), Rows{});

  // The reload fails (a registration reloads the dispatcher and the
  // domains): the rows go again, the tenant row with them.
  sys_.OnRun("/usr/sbin/kamcmd", [](const std::vector<std::string>& args) {
    return args.at(0) == "domain.reload"       ? Exit(1, "error: 500 - Domain Reload Failed\n")
           : args.at(0) == "dispatcher.reload" ? Ok("Ok. Dispatcher successfully reloaded.\n")
                                               : Ok();
  });
  services().Exec("DELETE FROM domain");
  EXPECT_FALSE(KamalioCreate("web1", "10.0.3.15", kFqdn, db(), kIdentity1));
  EXPECT_EQ(Tenants(), Rows{});
  EXPECT_EQ(KamailioRows(), Rows{});
}

// The first did goes above every did that any of the four tables uses (and
// every attribute id, as dids were chosen before); from then on each did is
// one more than the last one given, whatever was removed since.
TEST_F(TenantTableTest, DidsAreSeededAboveEveryDidInUseAndNeverGivenTwice) {
  struct Case {
    const char* what;
    const char* seed;  // rows of an older host
    const char* first;
  };
  const Case cases[] = {
      {"an empty host", "", "1"},
      {"a rule whose did no other row has",
       "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, "
       "attrs) VALUES (1, 1, 2, '5551*', 0, '', '', '7')",
       "8"},
      {"a carrier's dispatcher set",
       "INSERT INTO dispatcher(setid, destination) VALUES (12, "
       "'sip:192.0.2.1:5060')",
       "13"},
      {"an operator's domain", "INSERT INTO domain(domain, did) VALUES ('sales', '20')", "21"},
      {"a larger attribute id",
       "INSERT INTO domain_attrs(id, did, name, type, value) VALUES (41, '3', 'x', 0, '')", "42"},
      {"a did that is no number", "INSERT INTO domain(domain, did) VALUES ('x', 'abc')", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services().ResetTables();
    if (*c.seed) {
      services().Exec(c.seed);
    }
    ASSERT_TRUE(KamalioCreate("t1", "10.0.3.15", kFqdn, db(), kIdentity1));
    EXPECT_EQ(Query("SELECT did FROM zarn_tenant WHERE name = 't1'"), (Rows{{c.first}}));
    EXPECT_EQ(Query("SELECT DISTINCT did FROM domain WHERE domain LIKE 't1%'"), (Rows{{c.first}}));
  }

  // Removed tenants' dids are never given again, and neither is a did a
  // restore put back.
  services().ResetTables();
  ASSERT_TRUE(KamalioCreate("t1", "10.0.3.15", kFqdn, db(), kIdentity1));
  services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (1, 1, 2, '5551*', 0, '', '', '1')");
  auto kept = ReadTenantRecords("t1", db());
  ASSERT_TRUE(kept && kept->did == "1");
  ASSERT_TRUE(KamalioCreate("t2", "10.0.3.16", kFqdn, db(), kIdentity2));
  ASSERT_TRUE(KamailioRemove("t2", db()));
  ASSERT_TRUE(KamailioRemove("t1", db()));
  auto restored =
      KamailioRestore("t1", "10.0.3.17", kFqdn, *kept, "t1", kFqdn, "10.0.3.15", db(), kIdentity1);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(*restored, "1");
  ASSERT_TRUE(KamalioCreate("t3", "10.0.3.18", kFqdn, db(), kIdentity2));
  EXPECT_EQ(Query("SELECT did, name, address FROM zarn_tenant ORDER BY did"),
            (Rows{{"1", "t1", "10.0.3.17"}, {"3", "t3", "10.0.3.18"}}));
  EXPECT_EQ(Query("SELECT match_exp, attrs FROM dialplan"), (Rows{{"5551*", "1"}}));

  // A backup of a did above every did given so far is restored under it,
  // and the next did goes above that.
  TenantRecords foreign = *kept;
  foreign.did = "50";
  ASSERT_TRUE(KamailioRestore("t4", "10.0.3.19", kFqdn, foreign, "t1", kFqdn, "10.0.3.15", db()));
  ASSERT_TRUE(KamalioCreate("t5", "10.0.3.20", kFqdn, db()));
  EXPECT_EQ(Query("SELECT did FROM zarn_tenant WHERE name IN ('t4', 't5') ORDER BY did"),
            (Rows{{"50"}, {"51"}}));
}

// Kamailio's tables compare names without letter case: T1 is not t1, and
// nothing done to T1 may reach t1.
TEST_F(TenantTableTest, ANameDifferingOnlyInLetterCaseIsNoTenantAndIsRefused) {
  ASSERT_TRUE(KamalioCreate("t1", "10.0.3.15", kFqdn, db(), kIdentity1));
  services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (1, 1, 2, '5551*', 0, '', '', '1')");
  ASSERT_TRUE(KamalioCreate("t2", "10.0.3.16", kFqdn, db(), kIdentity2));
  const Rows tenants = Tenants();
  const Rows rows = KamailioRows();
  const std::string refused =
      "tenant name T1 differs only in letter case from tenant t1: Kamailio's tables cannot tell "
      "them apart";

  auto created = KamalioCreate("T1", "10.0.3.25", kFqdn, db());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, refused);
  auto replaced = KamailioReplace("T1", "10.0.3.25", kFqdn, db());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, refused);
  auto readdressed = KamailioReaddress("T1", "10.0.3.25", kFqdn, db());
  ASSERT_FALSE(readdressed);
  EXPECT_EQ(readdressed.error().message, refused);
  auto removed = KamailioRemove("T1", db());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, "'T1' is not configured in Kamailio database");
  EXPECT_TRUE(KamailioRename("T1", "t9", kFqdn, db()));  // no tenant T1: nothing to rename
  auto onto = KamailioRename("t2", "T1", kFqdn, db());
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().message, refused);
  EXPECT_FALSE(TenantNameFree("T1", db()));
  EXPECT_FALSE(TenantNameFree("T1", db(), "t2"));
  auto records = ReadTenantRecords("T1", db());
  ASSERT_TRUE(records);
  EXPECT_EQ(records->did, "");
  EXPECT_EQ(Tenants(), tenants);
  EXPECT_EQ(KamailioRows(), rows);

  // Through the command, as an operator runs it.
  Tool tool;
  auto del = tool.Run({"kamcfg", "del", "T1"});
  EXPECT_EQ(del.status, 1);
  EXPECT_THAT(del.err, HasSubstr("'T1' is not configured in Kamailio database\n"));
  EXPECT_EQ(KamailioRows(), rows);

  // The tenant itself may take its own name in another letter case.
  EXPECT_TRUE(TenantNameFree("T1", db(), "t1"));
  auto own = KamailioRename("t1", "T1", kFqdn, db());
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(Query("SELECT did, name FROM zarn_tenant ORDER BY did"),
            (Rows{{"1", "T1"}, {"2", "t2"}}));
}

// A host whose rows were written before the table: a name row with no
// tenant row still names its tenant, and the first registration that
// touches it records it.
TEST_F(TenantTableTest, AHostFromBeforeTheTableIsRecordedAsItsTenantsAreTouched) {
  services().Exec(
      "INSERT INTO domain(domain, did) VALUES ('old1', '4'), ('old1.pbx.example.net', '4'), "
      "('10.0.3.44', '4')");
  services().Exec("INSERT INTO domain_attrs(did, name, type, value) VALUES ('4', 'setid', 0, '4')");
  services().Exec(
      "INSERT INTO dispatcher(setid, destination, priority, description) VALUES (4, "
      "'sip:10.0.3.44:5060', 1, 'old1 default')");
  ASSERT_TRUE(KamailioReaddress("old1", "10.0.3.45", kFqdn, db(), kIdentity1));
  EXPECT_EQ(Tenants(), (Rows{{"4", "old1", kIdentity1.uuid, kIdentity1.hwaddr, "10.0.3.45"}}));
  ASSERT_TRUE(KamalioCreate("new1", "10.0.3.46", kFqdn, db()));
  EXPECT_EQ(Query("SELECT did FROM zarn_tenant WHERE name = 'new1'"), (Rows{{"5"}}));
}

}  // namespace
}  // namespace zarn::testing
