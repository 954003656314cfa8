#include "common/kamailio/did_routing.h"

#include <unistd.h>

#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "common/kamailio/did_routing_sql.h"

namespace zarn {
namespace {

using mysql::Param;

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

constexpr std::string_view kIndexName = kDidTenantIndex;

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

// How the server writes `select` as a view's definition. The scratch name
// is one no other run, on this host or another front, can pick at once.
Result<std::string> ServerText(mysql::Connection& db, const std::string& select) {
  std::random_device random;
  const std::string scratch =
      fmt::format("zarn_did_scratch_{}_{:08x}", ::getpid(), static_cast<uint32_t>(random()));
  TRY(db.Exec(CreateStatement(scratch, select)));
  auto text = ViewDefinition(db, scratch);
  Status dropped = db.Exec("DROP VIEW IF EXISTS " + scratch);
  TRY_ASSIGN(std::string definition, std::move(text));
  TRY(dropped);
  return definition;
}

// Beside the views, the tool keeps what it made each of them from and how
// the server wrote it then, so that check compares a view with the server's
// own text without making a scratch view: a DDL statement on every run of
// check, which a Galera cluster orders across all its nodes.
constexpr std::string_view kRecordTable =
    "CREATE TABLE IF NOT EXISTS zarn_did_view (name VARCHAR(64) NOT NULL PRIMARY KEY, source "
    "TEXT NOT NULL, definition MEDIUMTEXT NOT NULL)";

Status Record(mysql::Connection& db, const DidStructure& view) {
  TRY_ASSIGN(const std::string definition, ViewDefinition(db, view.name));
  auto insert = mysql::Statement::Prepare(
      db, "REPLACE INTO zarn_did_view (name, source, definition) VALUES (?, ?, ?)");
  if (!insert) {
    return std::unexpected(insert.error());
  }
  return insert->Execute(
      {Param::Text(view.name), Param::Text(view.select), Param::Text(definition)});
}

// The server's text recorded for `view` when the tool made it from the
// definition it has now; std::nullopt when there is none (or no record
// table yet).
Result<std::optional<std::string>> RecordedText(mysql::Connection& db, const DidStructure& view) {
  auto recorded = mysql::QueryValue(
      db, "SELECT definition FROM zarn_did_view WHERE name = ? AND BINARY source = ?",
      {Param::Text(view.name), Param::Text(view.select)});
  if (!recorded) {
    if (mysql::ErrorNumber(recorded.error()) == mysql::kNoSuchTable) {
      return std::nullopt;
    }
    return std::unexpected(recorded.error());
  }
  if (!*recorded || (*recorded)->null) {
    return std::nullopt;
  }
  return (*recorded)->text;
}

// The server's text of the tool's definition of `view`: the recorded one,
// else through a scratch view.
Result<std::string> ExpectedText(mysql::Connection& db, const DidStructure& view) {
  TRY_ASSIGN(auto recorded, RecordedText(db, view));
  if (recorded) {
    return *recorded;
  }
  return ServerText(db, view.select);
}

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
    TRY_ASSIGN(const std::string expected, ExpectedText(db, view));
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

Status CreateDidStructures(mysql::Connection& db) {
  TRY(db.Exec(kRecordTable));
  for (const DidStructure& view : DidStructures()) {
    TRY(db.Exec(CreateStatement(view.name, view.select)));
    TRY(Record(db, view));
  }
  for (const std::string& statement : OtherStatements()) {
    TRY(db.Exec(statement));
  }
  return {};
}

Status EnsureDidStructures(mysql::Connection& db) {
  for (const DidStructure& view : DidStructures()) {
    TRY_ASSIGN(const std::string found, ViewDefinition(db, view.name));
    if (found.empty()) {
      TRY(db.Exec(kRecordTable));
      TRY(db.Exec(CreateStatement(view.name, view.select)));
      TRY(Record(db, view));
      continue;
    }
    // A view made before the record, or by a set-up's file: recorded once
    // it is seen to be the tool's.
    TRY_ASSIGN(auto recorded, RecordedText(db, view));
    if (!recorded) {
      TRY_ASSIGN(const std::string expected, ServerText(db, view.select));
      if (expected == found) {
        TRY(db.Exec(kRecordTable));
        TRY(Record(db, view));
      }
    }
  }
  std::string found;
  TRY_ASSIGN(bool right, VersionRowRight(db, &found));
  TRY_ASSIGN(auto index, mysql::QueryValue(db,
                                           "SELECT COUNT(*) FROM information_schema.STATISTICS "
                                           "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
                                           "'dialplan' AND INDEX_NAME = ?",
                                           {Param::Text(std::string(kIndexName))}));
  if (!right || !index || index->text == "0") {
    for (const std::string& statement : OtherStatements()) {
      TRY(db.Exec(statement));
    }
  }
  return {};
}

}  // namespace zarn
