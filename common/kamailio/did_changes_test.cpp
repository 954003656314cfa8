/*
 * Checks how the DID rules a table holds are compared with those an import writes, and the text
 * made of the counts. Each case feeds both sets through DidRuleChanges and compares the whole
 * vector, so the order of the entries is tested along with the numbers. The rendering is tested on
 * counts written by hand, so it does not depend on the counting.
 */
#include "common/kamailio/did_changes.h"

#include <array>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// A rule as the import writes it: dialplan 1, priority 1, a shell pattern.
struct Rule {
  std::string pattern;
  std::string did;
  // Last, so that a case can leave it out: {"4930*", "5"} has priority 1, {"4930*", "5", "7"} has
  // 7.
  std::string priority = "1";
  // The views point into this Rule's strings, so the Rule must outlive their use.
  std::array<std::string_view, 8> Values() const {
    return {"1", priority, "2", pattern, "0", "", "", did};
  }
};

TEST(DidRuleChangesTest, CountsEachTenantsRulesByValue) {
  struct Case {
    const char* what;
    std::vector<Rule> current;
    std::vector<Rule> imported;
    std::vector<DidRuleCounts> counts;
  };
  // Did 10 has the name that sorts first: a0 must come before t1 although 10 is above 5.
  const std::map<std::string, std::string> tenants = {{"5", "t1"}, {"6", "t2"}, {"10", "a0"}};
  const std::vector<Case> cases = {
      {"an empty table and an empty file", {}, {}, {}},
      {"every rule new", {}, {{"4930*", "5"}, {"4931", "5"}}, {{"5", "t1", 2, 0, 0}}},
      {"the same rules in another order are all kept",
       {{"4930*", "5"}, {"4931", "5"}},
       {{"4931", "5"}, {"4930*", "5"}},
       {{"5", "t1", 0, 2, 0}}},
      {"a tenant whose rules all go is listed",
       {{"4930*", "5"}, {"4931", "5"}},
       {{"4940*", "6"}},
       {{"5", "t1", 0, 0, 2}, {"6", "t2", 1, 0, 0}}},
      {"a pattern moved to another tenant is removed from one and added to the other",
       {{"4930*", "5"}},
       {{"4930*", "6"}},
       {{"5", "t1", 0, 0, 1}, {"6", "t2", 1, 0, 0}}},
      {"a rule held once and imported twice: one kept, one added",
       {{"4930*", "5"}},
       {{"4930*", "5"}, {"4930*", "5"}},
       {{"5", "t1", 1, 1, 0}}},
      {"a rule held twice and imported once: one kept, one removed",
       {{"4930*", "5"}, {"4930*", "5"}},
       {{"4930*", "5"}},
       {{"5", "t1", 0, 1, 1}}},
      {"a rule of another priority is not the rule the import writes",
       {{"4930*", "5", "7"}},
       {{"4930*", "5"}},
       {{"5", "t1", 1, 0, 1}}},
      {"tenants by name, then dids of no tenant by number",
       {{"1", "99"}, {"2", "100"}, {"3", "5"}, {"4", "10"}},
       {},
       {{"10", "a0", 0, 0, 1}, {"5", "t1", 0, 0, 1}, {"99", "", 0, 0, 1}, {"100", "", 0, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, since the object gathers rules over calls.
    DidRuleChanges changes;
    for (const Rule& rule : c.current) {
      changes.Current(rule.Values());
    }
    for (const Rule& rule : c.imported) {
      changes.Imported(rule.Values());
    }
    EXPECT_EQ(changes.Counts(tenants), c.counts);
  }
}

TEST(DidRuleChangesTest, RendersOneLinePerTenantAndATotal) {
  // The empty tenant gives the "did 9" line, and its rule still counts in the total: 0 + 3 + 1 = 4
  // to remove.
  EXPECT_EQ(RenderDidRuleCounts({{"5", "t1", 2, 1, 0}, {"6", "t2", 0, 0, 3}, {"9", "", 0, 0, 1}}),
            "tenant t1: 2 to add, 1 to keep, 0 to remove\n"
            "tenant t2: 0 to add, 0 to keep, 3 to remove\n"
            "did 9 (no tenant): 0 to add, 0 to keep, 1 to remove\n"
            "total: 2 to add, 1 to keep, 4 to remove\n");
  EXPECT_EQ(RenderDidRuleCounts({}), "total: 0 to add, 0 to keep, 0 to remove\n");
}

}  // namespace
}  // namespace zarn
