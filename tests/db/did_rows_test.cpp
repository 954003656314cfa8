// A did's rows in Kamailio's tables on the private server: the lookup of a
// domain's did, exactly or as Kamailio compares, and the removal of a did's
// rows with its DID rules as asked, and nothing of another did's.
#include "common/kamailio/did_rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/db/tool.h"

namespace zarn::testing {
namespace {

using Rows = std::vector<Row>;

class DidRowsTest : public KamailioConnectedTest {
 protected:
  // The rows of did `did` in each table (its DID rules with their dialplan).
  Rows RowsOf(const std::string& did) {
    return Query("SELECT 'domain', domain FROM domain WHERE did = '" + did +
                 "' UNION ALL SELECT 'attr', name FROM domain_attrs WHERE did = '" + did +
                 "' UNION ALL SELECT 'dispatcher', destination FROM dispatcher WHERE setid = '" +
                 did +
                 "' UNION ALL SELECT 'rule', CONCAT(dpid, ' ', match_exp) FROM dialplan "
                 "WHERE attrs = '" +
                 did + "' ORDER BY 1, 2");
  }
  void AddTenant(const std::string& did, const std::string& name) {
    services().Exec("INSERT INTO domain(domain, did) VALUES ('" + name + "', '" + did + "')");
    services().Exec("INSERT INTO domain_attrs(did, name, type, value) VALUES ('" + did +
                    "', 'setid', 0, '" + did + "')");
    services().Exec("INSERT INTO dispatcher(setid, destination, priority, description) VALUES ('" +
                    did + "', 'sip:" + name + ":5060', 1, '')");
    for (const char* dpid : {"1", "2"}) {
      services().Exec(
          std::string("INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, "
                      "repl_exp, attrs) VALUES (") +
          dpid + ", 1, 2, '555" + did + "*', 0, '', '', '" + did + "')");
    }
  }
};

TEST_F(DidRowsTest, ADomainsDidExactlyOrAsKamailioComparesIt) {
  services().Exec("INSERT INTO domain(domain, did) VALUES ('Web1', '7'), ('web2', NULL)");
  struct Case {
    const char* domain;
    DomainMatch match;
    std::optional<std::string> did;  // "NULL" for a row whose did is NULL
  };
  const Case cases[] = {
      {"Web1", DomainMatch::kExact, "7"},
      {"web1", DomainMatch::kExact, std::nullopt},  // another tenant's name, to Kamailio the same
      {"web1", DomainMatch::kAsKamailio, "7"},
      {"web2", DomainMatch::kExact, "NULL"},
      {"web3", DomainMatch::kAsKamailio, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = DidOfDomain(db(), c.domain, c.match);
    ASSERT_TRUE(found) << c.domain << ": " << found.error().message;
    std::optional<std::string> did;
    if (*found) {
      did = (*found)->null ? "NULL" : (*found)->text;
    }
    EXPECT_EQ(did, c.did) << c.domain;
  }
}

TEST_F(DidRowsTest, ADidsRowsGoWithItsRulesAsAskedAndNoOtherDidsRows) {
  struct Case {
    const char* what;
    DidRulesGo rules;
    bool as_number;
    Rows left;  // of did 5
  };
  const std::vector<Case> cases = {
      {"rules stay", DidRulesGo::kNone, true, {{"rule", "1 5555*"}, {"rule", "2 5555*"}}},
      {"every rule", DidRulesGo::kAll, true, {}},
      {"dialplan 1's rules", DidRulesGo::kRoutingOnly, false, {{"rule", "2 5555*"}}},
      {"every rule, the did a text", DidRulesGo::kAll, false, {}},
  };
  for (const Case& c : cases) {
    services().ResetTables();
    AddTenant("5", "web5");
    AddTenant("6", "web6");
    const Rows other = RowsOf("6");
    ASSERT_EQ(other.size(), 5u);
    auto removed =
        RemoveDidRows(db(), c.as_number ? mysql::Param::Int(5) : mysql::Param::Text("5"), c.rules);
    ASSERT_TRUE(removed) << c.what << ": " << removed.error().message;
    EXPECT_EQ(RowsOf("5"), c.left) << c.what;
    EXPECT_EQ(RowsOf("6"), other) << c.what;
  }
}

}  // namespace
}  // namespace zarn::testing
