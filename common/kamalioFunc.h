// The SIP routing database: a tenant's rows in Kamailio's tables (domain,
// domain_attrs, dispatcher, dialplan), then Kamailio's reload (a round
// shared with concurrent runs, common/kamailio/kamailio_reload.h), and the exchange of
// the DID routing table with an operator as a two-column CSV file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kamailio/kamailio_reload.h"
#include "common/kamailio/tenant_table.h"
#include "common/util/csv.h"
#include "common/util/mysql.h"
#include "common/util/result.h"

namespace zarn {

// Every function here that registers, renames, readdresses or removes a
// tenant keeps its row in the tenant table (common/kamailio/tenant_table.h) true, in
// the transaction that changes its rows in Kamailio's tables. A name is
// compared exactly: `T1` is not tenant `t1`, and a new name that differs
// from a tenant's only in letter case is refused.
//
// Refuses a name that differs only in letter case from a tenant's (recorded
// in the tenant table or, on a host from before it, a name row), other
// than `renamed_from`'s, the tenant taking the name in a rename.
Status TenantNameFree(const std::string& name, mysql::Connection& db,
                      const std::string& renamed_from = "");

// Refuses a name that has records (a tenant row, a name or tenant-domain
// row): what a tenant is renamed to must be nobody's.
Status NoRecordsOf(const std::string& name, const std::string& fqdn, mysql::Connection& db);

// Registers a tenant under a new tenant did: its domain rows (container name,
// container name + "." + fqdn unless fqdn is empty, address), its setid
// attribute and its dispatcher destination sip:ADDRESS:5060, and its tenant
// row with the container's identity, in one transaction; then reloads
// Kamailio. The did is given by the tenant table under a turn that every run
// of the tool takes, so concurrent registrations never share one, and no did
// is ever given twice.
// When the reload fails, the tenant is removed again and the error is
// "kamailio reload failed: ..." (with the removal's failure appended after a
// newline when that fails too).
Status KamalioCreate(const std::string& name, const std::string& address, const std::string& fqdn,
                     mysql::Connection& db, const tenants::Identity& identity = {});

// Registers the tenant under a new tenant did as KamalioCreate does, or, when
// the container is registered already, replaces that registration under the
// did it has: in the transaction that stores the new rows the old ones go,
// and the tenant's DID routing rules stay, so that its inbound numbers reach
// it at the new address. An identity left empty keeps the recorded one. Kamailio is then reloaded
// once, for both. When that reload fails the old registration is put back as it was, rules
// included, and reloaded; the error is "kamailio reload failed: ..." (with the undo's failure
// appended as in KamalioCreate).
Status KamailioReplace(const std::string& name, const std::string& address, const std::string& fqdn,
                       mysql::Connection& db, const tenants::Identity& identity = {});

// Points the tenant's registration at its container's address, in place:
// under the tenant did it has (its container-name row's, else its tenant
// domain's), the container-name and tenant-domain rows are put in, its
// address rows become the one address, its setid attribute is put in when
// missing, and its dispatcher destinations that name an old address of the
// tenant name the new one, with their flags, priority, attributes and
// description kept. Every other row of the did (a SIP domain of the
// tenant's own, more attributes) stays, and so do its DID rules. A row
// whose value is the tenant's own name or tenant domain moves to the did
// from any other; the address row of another did is never touched: the
// tenant is then left as it was, and the error names that did. One
// transaction, then a reload. A tenant with no records at all is registered
// as KamalioCreate does.
Status KamailioReaddress(const std::string& name, const std::string& address,
                         const std::string& fqdn, mysql::Connection& db,
                         const tenants::Identity& identity = {});

// Deletes the rows of a tenant did that no tenant owns any more, its DID
// rules (dialplan 1) included, in one transaction; no reload.
Status RemoveTenantDid(const std::string& did, mysql::Connection& db);

// Deletes every row of the tenant registered under the container name (by its
// tenant did, DID routing rows included) in one transaction, then reloads.
// "'NAME' is not configured in Kamailio database" when it is not registered.
Status KamailioRemove(const std::string& name, mysql::Connection& db);
// The same, but a name that is not registered is no failure and changes
// nothing (a container never registered, or a removal run again).
Status KamailioRemoveIfRegistered(const std::string& name, mysql::Connection& db);

// Renames the tenant's container-name and tenant-domain rows, then reloads.
// Renaming a container that is not registered changes nothing and succeeds.
Status KamailioRename(const std::string& old_name, const std::string& new_name,
                      const std::string& fqdn, mysql::Connection& db);

// A tenant's rows in Kamailio's tables under its tenant did, and its DID
// routing rules: what a backup keeps of it.
struct DomainRecord {
  std::string domain;
  bool operator==(const DomainRecord&) const = default;
};
struct AttrRecord {
  std::string name;
  int64_t type = 0;
  std::string value;
  bool operator==(const AttrRecord&) const = default;
};
struct DispatcherRecord {
  std::string destination;
  int64_t priority = 0;
  std::string description;
  int64_t flags = 0;
  std::string attrs;  // weights, sockets and the like, as the row has them
  bool operator==(const DispatcherRecord&) const = default;
};
// A DID rule of the dialplan, every column of it; `attrs` is the tenant
// did it routes to. The defaults are the shape `did import` writes.
struct RuleRecord {
  std::string match_exp;
  int64_t pr = 1;
  int64_t match_op = 2;  // 0 equal, 1 regular expression, 2 shell pattern
  int64_t match_len = 0;
  std::string subst_exp;
  std::string repl_exp;
  std::string attrs;
  bool operator==(const RuleRecord&) const = default;
};
struct TenantRecords {
  std::string did;  // "" when the tenant is not registered
  std::vector<DomainRecord> domains;
  std::vector<AttrRecord> attrs;
  std::vector<DispatcherRecord> dispatcher;
  std::vector<RuleRecord> rules;  // the DID rules routed to the did
  bool operator==(const TenantRecords&) const = default;
};

// The rows registered under the container name's did (all of them, the
// tool's own and any an operator added) and the DID rules routed there.
Result<TenantRecords> ReadTenantRecords(const std::string& name, mysql::Connection& db);

// Registers a restored tenant: first whatever is registered under `name`
// goes (a restore that is run again after an interruption), then, under
// the recorded did when no row of any table uses it and under a new did
// otherwise, the tool's rows for the name, address and host FQDN, the
// recorded rows an operator had added (domains other than the ones of the
// recorded name, host and address; attributes other than setid; dispatcher
// destinations other than the recorded address's), and the DID rules. One
// transaction, then a reload. Returns the did used.
Result<std::string> KamailioRestore(const std::string& name, const std::string& address,
                                    const std::string& fqdn, const TenantRecords& recorded,
                                    const std::string& recorded_name,
                                    const std::string& recorded_fqdn,
                                    const std::string& recorded_address, mysql::Connection& db,
                                    const tenants::Identity& identity = {});

// The names of the containers LXD lists, or why it cannot list them. The
// DID exchange asks for them once the database is open, so that nothing
// runs when it is not.
using ContainerLister = std::function<Result<std::vector<std::string>>()>;

// One DID routing rule as Kamailio's dialplan table holds it: only the
// pattern and the tenant did vary.
struct DialplanRule {
  // The table's columns in the order Values() gives them.
  static constexpr std::array<std::string_view, 8> kColumns = {
      "dpid", "pr", "match_op", "match_exp", "match_len", "subst_exp", "repl_exp", "attrs"};
  static constexpr std::string_view kDialplanId = "1";  // the dialplan the proxy matches with
  static constexpr std::string_view kPriority = "1";
  static constexpr std::string_view kShellMatch = "2";  // match_op: *, ? and [0-9] patterns
  static constexpr std::string_view kAnyLength = "0";   // match_len
  static constexpr std::string_view kNoRewrite{};       // subst_exp and repl_exp: empty

  std::string_view pattern;  // match_exp
  std::string_view did;      // attrs: the tenant did it routes to

  std::array<std::string_view, kColumns.size()> Values() const {
    return {kDialplanId, kPriority, kShellMatch, pattern, kAnyLength, kNoRewrite, kNoRewrite, did};
  }
  // "INSERT INTO dialplan(<kColumns>) VALUES(?, ...)" (or into `table`).
  static std::string InsertStatement(std::string_view table = "dialplan");
};

// Writes the DID routing table as CSV: a header line, then one line per rule
// of a tenant whose container exists ("name","pattern"; a quote inside a
// value doubled). An empty file name writes to standard output; a named file
// is replaced only when the whole export succeeded. A listing that fails
// fails the export before anything is written: without the names every rule
// would be left out, and the file would look like an empty table.
Status DidExport(const std::string& file_name, const ContainerLister& list_containers);

struct DidImportResult {
  std::vector<std::string> bad_rows;  // record numbers of the rows that failed validation
  Status status;
};
// Replaces the DID routing table with the rules read from `input` (the first
// record is a header and skipped), in one transaction, then reloads Kamailio
// and prints "Imported N records". Nothing changes when a record is broken,
// names no existing container or one that is not registered (no domain row
// of its own), or has no valid DID pattern; nor when the input has no bytes
// at all or its first record is a valid rule for a container that exists
// (a missing header). A header alone empties the table. A listing that
// fails counts as no containers.
//
// Every registered tenant is locked for the import (none of them changes
// while its rules are replaced) through `lock_tenants`, once the database
// tells which they are: the caller takes the locks, holds them until the
// import has returned and releases them (the adapter takes no tenant locks
// of its own). A failure to lock fails the import before anything changes.
using TenantLocker = std::function<Status(std::vector<std::string> names)>;
DidImportResult DidImport(csv::Source& input, const ContainerLister& list_containers,
                          const TenantLocker& lock_tenants);

// The same import as far as its end, refusing what it refuses with the
// same failures and bad rows, and changing nothing: no rule is written to
// the table, no structure made, Kamailio not reloaded, no tenant locked
// (so no other front is told anything). It prints, per tenant, how many
// rules the import would add, keep and remove (common/kamailio/did_changes.h),
// read as one snapshot of the tenants and their rules: what an import would
// do at that moment. An import run after it takes the locks and reads
// everything afresh.
DidImportResult DidImportDryRun(csv::Source& input, const ContainerLister& list_containers);

// The fixed texts.
inline constexpr std::string_view kExportHeader = "\"Tenant name\",\"Pattern\"\n";
inline constexpr std::string_view kBadRowsMessage = "File contains not correct rows.";
inline constexpr std::string_view kEmptyInputMessage =
    "the input is empty: nothing imported, the routing table is unchanged";
// With the first record's tenant and pattern.
inline constexpr const char* kNoHeaderFormat =
    "the first record \"{}\",\"{}\" is a routing rule, not a header: nothing imported, the "
    "routing table is unchanged";

}  // namespace zarn
