// A tenant did's rows in Kamailio's tables: the domain rows that name it,
// its domain_attrs, its dispatcher set and the DID rules of dialplan that
// route to it. The lookup of a domain's did and the removal of a did's rows,
// as every registration, removal and restore does them, inside the
// caller's transaction.
#pragma once

#include <optional>
#include <string>

#include "common/util/mysql.h"
#include "common/util/result.h"

namespace zarn {

// How a domain is looked up. Kamailio's tables compare without letter case
// (and trailing blanks): a row of another tenant whose name differs only so
// is not this one's, so a name is looked up exactly. What Kamailio itself
// would take for the domain (whose row holds an address, whatever tenant it
// is) is looked up as Kamailio compares.
enum class DomainMatch { kExact, kAsKamailio };

// The did of the domain row of `domain`: nullopt when there is none, a
// value that is null when the row's did is NULL.
Result<std::optional<mysql::Value>> DidOfDomain(mysql::Connection& db, const std::string& domain,
                                                DomainMatch match = DomainMatch::kExact);

// Which of the DID rules routed to the did go with its rows.
enum class DidRulesGo {
  kNone,         // they stay (a registration put back moves them itself)
  kAll,          // every dialplan row whose attrs is the did
  kRoutingOnly,  // those of dialplan 1, the one the proxy matches with
};

// Deletes the did's domain_attrs, domain and dispatcher rows, then its DID
// rules as `rules` says, in that order. `did` is bound as the caller has it:
// a whole number compares as one, a text as the columns compare texts.
Status RemoveDidRows(mysql::Connection& db, const mysql::Param& did, DidRulesGo rules);

}  // namespace zarn
