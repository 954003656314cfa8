/*
 * Keeps the database views, index and version row for DID routing in step with the SQL text built
 * into the program. That text is split into statements once, and the statements are sorted into
 * views, held as name and SELECT, and the rest. InspectDidStructures reports differences,
 * CreateDidStructures writes everything anew, and EnsureDidStructures adds only what is missing.
 * The inspection also writes to the database for a moment, since it creates and drops a scratch
 * view to learn the server's wording.
 */
#include "common/did_routing.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/did_routing_sql.h"

namespace zarn {
namespace {

using mysql::Param;

// These two strings both recognise view statements and build them, so the SQL text must use this
// exact case and spacing. A view written otherwise would be taken for one of the other statements.
constexpr std::string_view kCreateView = "CREATE OR REPLACE VIEW ";
constexpr std::string_view kAs = " AS ";

// The statements of the definitions' file: each ends with ";" at the end of
// a line; lines beginning "--" are comments.
std::vector<std::string> Statements() {
  std::vector<std::string> statements;
  std::string current;
  std::string_view text = kDidRoutingSql;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("--") || line.empty()) {
      continue;
    }
    if (!current.empty()) {
      current += '\n';
    }
    current += line;
    // Only a semicolon that is the last character of a line closes a statement; one in mid-line
    // stays part of it. Text after the last closing semicolon is not returned.
    if (line.ends_with(';')) {
      current.pop_back();
      statements.push_back(std::move(current));
      current.clear();
    }
  }
  return statements;
}

// The statements that are no view (the index, the version row): each can
// run again and again without changing anything more.
const std::vector<std::string>& OtherStatements() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> others;
    for (std::string& statement : Statements()) {
      if (!statement.starts_with(kCreateView)) {
        others.push_back(std::move(statement));
      }
    }
    return others;
  }();
  return statements;
}

// The index is looked up by this name on dialplan; its columns are not compared.
constexpr std::string_view kIndexName = "zarn_dialplan_tenant";

std::string CreateStatement(const std::string& name, const std::string& select) {
  return fmt::format("{}{}{}{}", kCreateView, name, kAs, select);
}

// The server's text of a view's definition; "" when there is no such view.
Result<std::string> ViewDefinition(mysql::Connection& db, const std::string& name) {
  TRY_ASSIGN(auto row, mysql::QueryValue(db,
                                         "SELECT VIEW_DEFINITION FROM information_schema.VIEWS "
                                         "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
                                         {Param::Text(name)}));
  return row && !row->null ? row->text : std::string();
}

// How the server writes `select` as a view's definition.
Result<std::string> ServerText(mysql::Connection& db, const std::string& select) {
  // The process id keeps two processes on one host from using the same scratch view.
  const std::string scratch = fmt::format("zarn_did_scratch_{}", ::getpid());
  TRY(db.Exec(CreateStatement(scratch, select)));
  auto text = ViewDefinition(db, scratch);
  // The drop comes before the read's result is unwrapped, so a failed read does not leave the
  // scratch view behind. If both fail, the read's error is the one returned.
  Status dropped = db.Exec("DROP VIEW IF EXISTS " + scratch);
  TRY_ASSIGN(std::string definition, std::move(text));
  TRY(dropped);
  return definition;
}

// On a false result, found holds what to report: "missing" or the version text in the row. When
// the query itself fails, found is left untouched.
Result<bool> VersionRowRight(mysql::Connection& db, std::string* found) {
  TRY_ASSIGN(auto row,
             mysql::QueryValue(db, "SELECT table_version FROM version WHERE table_name = ?",
                               {Param::Text("zarn_did_glob")}));
  if (!row || row->null) {
    *found = "missing";
    return false;
  }
  *found = row->text;
  return row->text == std::to_string(kDidGlobVersion);
}

}  // namespace

const std::vector<DidStructure>& DidStructures() {
  static const std::vector<DidStructure> structures = [] {
    std::vector<DidStructure> views;
    for (const std::string& statement : Statements()) {
      if (!statement.starts_with(kCreateView)) {
        continue;
      }
      // The first " AS " ends the name, so aliases later in the SELECT survive: "CREATE OR REPLACE
      // VIEW v AS SELECT a AS b" gives the name "v" and the select "SELECT a AS b".
      const size_t as = statement.find(kAs);
      views.push_back({statement.substr(kCreateView.size(), as - kCreateView.size()),
                       statement.substr(as + kAs.size())});
    }
    return views;
  }();
  return structures;
}

Result<std::vector<DidStructureProblem>> InspectDidStructures(mysql::Connection& db) {
  std::vector<DidStructureProblem> problems;
  for (const DidStructure& view : DidStructures()) {
    TRY_ASSIGN(const std::string found, ViewDefinition(db, view.name));
    if (found.empty()) {
      problems.push_back({view.name, "the tool's view", "missing"});
      continue;
    }
    // The server stores a view in its own rewritten form, so the tool's SELECT is sent through the
    // same server before the two texts are compared.
    TRY_ASSIGN(const std::string expected, ServerText(db, view.select));
    if (found != expected) {
      problems.push_back({view.name, expected, found});
    }
  }
  TRY_ASSIGN(auto index, mysql::QueryValue(db,
                                           "SELECT COUNT(*) FROM information_schema.STATISTICS "
                                           "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
                                           "'dialplan' AND INDEX_NAME = ?",
                                           {Param::Text(std::string(kIndexName))}));
  if (!index || index->text == "0") {
    problems.push_back({std::string(kIndexName), "dialplan (dpid, attrs)", "missing"});
  }
  std::string found;
  TRY_ASSIGN(bool right, VersionRowRight(db, &found));
  if (!right) {
    problems.push_back(
        {"version", fmt::format("zarn_did_glob version {}", kDidGlobVersion), found});
  }
  return problems;
}

// Stops at the first failure, and what ran before it stays, because the server commits each view
// or index definition by itself. Running it again is the way to complete the set.
Status CreateDidStructures(mysql::Connection& db) {
  for (const DidStructure& view : DidStructures()) {
    TRY(db.Exec(CreateStatement(view.name, view.select)));
  }
  for (const std::string& statement : OtherStatements()) {
    TRY(db.Exec(statement));
  }
  return {};
}

Status EnsureDidStructures(mysql::Connection& db) {
  for (const DidStructure& view : DidStructures()) {
    TRY_ASSIGN(const std::string found, ViewDefinition(db, view.name));
    // A view that exists with another definition is left alone here; InspectDidStructures is what
    // reports it.
    if (found.empty()) {
      TRY(db.Exec(CreateStatement(view.name, view.select)));
    }
  }
  std::string found;
  TRY_ASSIGN(bool right, VersionRowRight(db, &found));
  TRY_ASSIGN(auto index, mysql::QueryValue(db,
                                           "SELECT COUNT(*) FROM information_schema.STATISTICS "
                                           "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
                                           "'dialplan' AND INDEX_NAME = ?",
                                           {Param::Text(std::string(kIndexName))}));
  // One missing piece runs all the other statements, which is harmless for those already in place
  // because they can be repeated.
  if (!right || !index || index->text == "0") {
    for (const std::string& statement : OtherStatements()) {
      TRY(db.Exec(statement));
    }
  }
  return {};
}

}  // namespace zarn
