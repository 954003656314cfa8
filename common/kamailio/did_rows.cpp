/*
 * Looks up a domain's did and deletes a did's rows with bound parameters on the caller's
 * connection, beginning and committing nothing itself, so that after a failed deletion the caller
 * decides what becomes of the earlier ones.
 */
#include "common/kamailio/did_rows.h"

#include <string_view>

namespace zarn {

using mysql::Param;

Result<std::optional<mysql::Value>> DidOfDomain(mysql::Connection& db, const std::string& domain,
                                                DomainMatch match) {
  if (match == DomainMatch::kAsKamailio) {
    return mysql::QueryValue(db, "SELECT did FROM domain WHERE domain = ?", {Param::Text(domain)});
  }
  // BINARY compares byte by byte, so a row "Example.org" is not found for "example.org"; the plain
  // comparison beside it can use an index on domain.
  return mysql::QueryValue(db, "SELECT did FROM domain WHERE domain = ? AND BINARY domain = ?",
                           {Param::Text(domain), Param::Text(domain)});
}

Status RemoveDidRows(mysql::Connection& db, const Param& did, DidRulesGo rules) {
  std::vector<std::string_view> statements = {"DELETE FROM domain_attrs WHERE did = ?",
                                              "DELETE FROM domain WHERE did = ?",
                                              "DELETE FROM dispatcher WHERE setid = ?"};
  if (rules == DidRulesGo::kAll) {
    statements.emplace_back("DELETE FROM dialplan WHERE attrs = ?");
  } else if (rules == DidRulesGo::kRoutingOnly) {
    statements.emplace_back("DELETE FROM dialplan WHERE attrs = ? AND dpid = 1");
  }
  for (std::string_view sql : statements) {
    TRY_ASSIGN(auto statement, mysql::Statement::Prepare(db, sql));
    TRY(statement.Execute({did}));
  }
  return {};
}

}  // namespace zarn
