// The views Kamailio serves DID numbers from, on the real server: what each
// holds for rules that overlap, and how check's comparison sees a view
// that is missing, edited or not the tool's.
#include "common/kamailio/did_routing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/db/tool.h"

namespace zarn::testing {
namespace {

using Rows = std::vector<Row>;

class DidRoutingTest : public KamailioTest {
 protected:
  void TearDown() override {
    if (KamailioServices::Get()) {
      // The views as the tool makes them, for the tests that follow.
      auto made = CreateDidStructures(services().Db());
      EXPECT_TRUE(made) << made.error().message;
    }
  }
  void Rules(const std::string& values) {
    services().Exec(
        "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, "
        "attrs) VALUES " +
        values);
  }
  std::vector<DidStructureProblem> Problems() {
    auto problems = InspectDidStructures(services().Db());
    EXPECT_TRUE(problems) << problems.error().message;
    return problems.value_or(std::vector<DidStructureProblem>{});
  }
};

TEST_F(DidRoutingTest, EachRuleLandsInOneStructureAndTheFirstOfDuplicatesWins) {
  Rules(
      "(1, 1, 2, '4930123*', 0, '', '', '10'), (1, 1, 2, '4930123456', 0, '', '', '20'), "
      "(1, 1, 2, '4930123[0-4]?', 0, '', '', '40'), (1, 1, 2, '4930123456', 0, '', '', '50'), "
      "(1, 1, 2, '4950*', 0, '', '', '91'), (1, 1, 2, '4950*', 0, '', '', '90'), "
      "(1, 1, 2, '49,5^-]', 0, '', '', '60'), (1, 1, 2, '49*1', 0, '', '', '70'), "
      "(1, 1, 2, '*', 0, '', '', '80'), (1, 1, 2, '4960', 0, '', '', ''), "
      "(1, 5, 1, '^12', 0, '', '', '7'), (1, 1, 2, '12', 0, '', '', '8'), "
      "(2, 1, 2, '4970', 0, '', '', '9')");
  EXPECT_EQ(Query("SELECT number, tenant FROM zarn_did_exact ORDER BY number"),
            (Rows{{"12", "8"}, {"49,5^-]", "60"}, {"4930123456", "20"}}));
  EXPECT_EQ(Query("SELECT prefix, tenant FROM zarn_did_prefix ORDER BY prefix"),
            (Rows{{"4930123", "10"}, {"4950", "91"}}));
  // The rest, globs and other dialplan ids and operators and a rule
  // without a tenant, in the order dialplan tries them: by priority, then
  // by row order.
  EXPECT_EQ(Query("SELECT dpid, pr, match_op, match_exp, attrs FROM zarn_did_glob ORDER BY dpid, "
                  "pr"),
            (Rows{{"1", "1", "2", "4930123[0-4]?", "40"},
                  {"1", "2", "2", "49*1", "70"},
                  {"1", "3", "2", "*", "80"},
                  {"1", "4", "2", "4960", ""},
                  {"1", "5", "1", "^12", "7"},
                  {"2", "1", "2", "4970", "9"}}));
  EXPECT_EQ(Query("SELECT table_version FROM version WHERE table_name = 'zarn_did_glob'"),
            (Rows{{"2"}}));
}

TEST_F(DidRoutingTest, CheckSeesAMissingOrEditedViewAndCreateMakesThemAgain) {
  EXPECT_EQ(Problems(), std::vector<DidStructureProblem>{});
  services().Exec("DROP VIEW zarn_did_exact");
  services().Exec(
      "CREATE OR REPLACE VIEW zarn_did_prefix AS SELECT LEFT(match_exp, 2) AS prefix, attrs AS "
      "tenant FROM dialplan");
  services().Exec("DELETE FROM version WHERE table_name = 'zarn_did_glob'");
  auto problems = Problems();
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0], (DidStructureProblem{"zarn_did_exact", "the tool's view", "missing"}));
  EXPECT_EQ(problems[1].name, "zarn_did_prefix");
  EXPECT_THAT(problems[1].found, ::testing::HasSubstr("left(`kamailio`.`dialplan`.`match_exp`,2)"));
  EXPECT_EQ(problems[2], (DidStructureProblem{"version", "zarn_did_glob version 2", "missing"}));
  // The comparison's scratch view is gone again.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.VIEWS WHERE TABLE_NAME LIKE "
                  "'zarn_did_scratch%'"),
            (Rows{{"0"}}));

  // What import does: creates what is missing, leaves the edited view.
  ASSERT_TRUE(EnsureDidStructures(services().Db()));
  problems = Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].name, "zarn_did_prefix");

  // What check --fix does.
  ASSERT_TRUE(CreateDidStructures(services().Db()));
  EXPECT_EQ(Problems(), std::vector<DidStructureProblem>{});
  ASSERT_TRUE(CreateDidStructures(services().Db())) << "made again, nothing changes";
  EXPECT_EQ(Problems(), std::vector<DidStructureProblem>{});
}

// The views the tool made are compared with the text the server wrote for
// them then, without a scratch view: check runs no DDL statement (which a
// Galera cluster orders across every node). A view made by another hand
// (the set-up's file) or a record of another definition is compared
// through a scratch view, and import records it once it is the tool's.
TEST_F(DidRoutingTest, CheckMakesNoScratchViewWhereTheToolRecordedItsViews) {
  auto created_views = [&] {
    auto value = mysql::QueryValue(services().Db(),
                                   "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                   "WHERE VARIABLE_NAME = 'COM_CREATE_VIEW'");
    EXPECT_TRUE(value && *value) << (value ? "no row" : value.error().message);
    return value && *value ? std::stol((*value)->text) : -1L;
  };
  struct Case {
    const char* what;
    const char* before;  // done to the record after the tool made the views
    long scratch_views;  // made by one InspectDidStructures
  };
  const Case cases[] = {
      {"recorded by the tool", "", 0},
      {"no record table (views of an older tool or the set-up's file)", "DROP TABLE zarn_did_view",
       3},
      {"recorded from another definition", "UPDATE zarn_did_view SET source = 'SELECT 1'", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(CreateDidStructures(services().Db()));
    if (*c.before) {
      services().Exec(c.before);
    }
    const long before = created_views();
    EXPECT_EQ(Problems(), std::vector<DidStructureProblem>{});
    EXPECT_EQ(created_views() - before, c.scratch_views);

    // An edited view is found either way.
    services().Exec(
        "CREATE OR REPLACE VIEW zarn_did_prefix AS SELECT LEFT(match_exp, 2) AS prefix, attrs AS "
        "tenant FROM dialplan");
    auto problems = Problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].name, "zarn_did_prefix");
    ASSERT_TRUE(CreateDidStructures(services().Db()));
    if (*c.before) {
      services().Exec(c.before);
    }
    // What import does records the views that are the tool's, and only
    // those: after it, check needs no scratch view.
    services().Exec(
        "CREATE OR REPLACE VIEW zarn_did_prefix AS SELECT LEFT(match_exp, 2) AS prefix, attrs AS "
        "tenant FROM dialplan");
    ASSERT_TRUE(EnsureDidStructures(services().Db()));
    problems = Problems();
    ASSERT_EQ(problems.size(), 1u) << "an edited view is never recorded as the tool's";
    EXPECT_EQ(problems[0].name, "zarn_did_prefix");
    ASSERT_TRUE(CreateDidStructures(services().Db()));
    services().Exec("DELETE FROM zarn_did_view WHERE name = 'zarn_did_exact'");
    ASSERT_TRUE(EnsureDidStructures(services().Db()));
    const long after_ensure = created_views();
    EXPECT_EQ(Problems(), std::vector<DidStructureProblem>{});
    EXPECT_EQ(created_views() - after_ensure, 0);
  }
}

}  // namespace
}  // namespace zarn::testing
