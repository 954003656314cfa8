// The tenant-record operations that other workflows call directly (rename,
// and registration without a removal first), on the private server with
// kamcmd answered by a scripted system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/kamalioFunc.h"
#include "tests/db/tool.h"
#include "tests/support/scripted_system.h"

namespace zarn::testing {
namespace {

using Rows = std::vector<Row>;

// Drives registration and rename against real tables while a scripted system stands in for the
// reload commands. A registration leaves three domain rows (name, tenant domain, address), one
// attribute row and one dispatcher row, and the tests check which of these change. Database
// changes come before the reload, so a reload error does not undo them.
const Lines kDispatcher{"/usr/sbin/kamcmd", "dispatcher.reload"};

using RecordsTest = KamailioRowsTest;

TEST_F(RecordsTest, RenameMovesNameAndTenantDomainAndKeepsTheRest) {
  ASSERT_TRUE(KamalioCreate("web1", "10.0.3.15", kFqdn, db()));
  auto renamed = KamailioRename("web1", "web2", kFqdn, db());
  ASSERT_TRUE(renamed) << renamed.error().message;
  // Ordering by id shows that the rows keep their places and their did, and that the address row
  // is untouched.
  EXPECT_EQ(Query("SELECT domain, did FROM domain ORDER BY id"),
            (Rows{{"web2", "1"}, {"web2.pbx.example.net", "1"}, {"10.0.3.15", "1"}}));
  EXPECT_EQ(Query("SELECT setid, description FROM dispatcher"), (Rows{{"1", "web1 default"}}));
  // Two operations with two reloads each give 4 runs; the rename that matches nothing still adds
  // two, giving 6.
  EXPECT_EQ(sys_.runs().size(), 4u) << "a reload after each, of dispatcher and domain";

  // A container that is not registered: nothing changes, the reload runs.
  ASSERT_TRUE(KamailioRename("web7", "web8", kFqdn, db()));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM domain WHERE domain LIKE 'web8%'"), (Rows{{"0"}}));
  EXPECT_EQ(sys_.runs().size(), 6u);
}

TEST_F(RecordsTest, RenameKeepsItsChangesWhenTheReloadFails) {
  ASSERT_TRUE(KamalioCreate("web1", "10.0.3.15", kFqdn, db()));
  ScriptedSystem failing;
  failing.Answer(kDispatcher, Exit(255));
  // An error here does not mean that nothing changed: the new names are already stored when the
  // reload exits with 255.
  auto renamed = KamailioRename("web1", "web2", kFqdn, db());
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message, "exit status 255");
  EXPECT_EQ(Query("SELECT domain FROM domain ORDER BY id"),
            (Rows{{"web2"}, {"web2.pbx.example.net"}, {"10.0.3.15"}}));
}

TEST_F(RecordsTest, SecondRegistrationWithoutRemovalIsRefusedWhole) {
  ASSERT_TRUE(KamalioCreate("web1", "10.0.3.15", kFqdn, db()));
  // The address differs but the name repeats, so the unique key refuses it and the counts stay at
  // 3, 1 and 1.
  auto again = KamalioCreate("web1", "10.0.3.16", kFqdn, db());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message,
            "Error 1062 (23000): Duplicate entry 'web1' for key 'domain_idx'");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM domain"), (Rows{{"3"}}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM domain_attrs"), (Rows{{"1"}}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM dispatcher"), (Rows{{"1"}}));
}

}  // namespace
}  // namespace zarn::testing
