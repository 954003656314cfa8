#include "cmd/zarn-lxc/list.h"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/host/system.h"
#include "common/tenant/inventory.h"
#include "common/util/csv.h"
#include "common/util/table.h"
#include "common/util/text.h"

namespace zarn {
namespace {

// The column count follows kListKeys. A heading too many does not compile, but one too few does
// and leaves an empty heading, so both lists are changed together.
constexpr size_t kColumns = std::size(kListKeys);
constexpr std::array<std::string_view, kColumns> kHeadings = {
    "NAME", "STATE", "IPV4",  "MEMORY", "ENFORCE", "CPU",
    "DISK", "DID",   "RULES", "SITE",   "STATUS",  "LOCATION"};

using Cells = std::array<std::string, kColumns>;

Cells CellsOf(const drift::Tenant& tenant) {
  const lxd::Container* c = tenant.container;
  return {tenant.name,
          c ? c->state : "none",
          c ? c->address : "",
          c ? c->memory : "",
          c ? c->memory_enforce : "",
          c ? c->cpu_allowance : "",
          c ? c->disk_size : "",
          tenant.did,
          std::to_string(tenant.rules),
          tenant.site,
          std::string(drift::StatusWord(tenant.status)),
          c ? c->location : ""};
}

// An empty cell shows as "-", so that every column has a word.
std::string Table(const std::vector<Cells>& rows) {
  std::vector<TableRow> shown;
  shown.reserve(rows.size());
  for (const auto& row : rows) {
    TableRow& line = shown.emplace_back();
    for (const auto& cell : row) {
      line.push_back(cell.empty() ? "-" : cell);
    }
  }
  return RenderTable(kHeadings, shown);
}

std::string Csv(const std::vector<Cells>& rows) {
  fmt::memory_buffer out;
  auto record = [&](auto cell) {
    csv::AppendRecord(out, {cell(0), cell(1), cell(2), cell(3), cell(4), cell(5), cell(6), cell(7),
                            cell(8), cell(9), cell(10), cell(11)});
  };
  // The record above spells out its twelve cells by hand; this stops the build when a column is
  // added without extending it.
  static_assert(kColumns == 12);
  record([](size_t i) { return kListKeys[i].key; });
  for (const auto& row : rows) {
    record([&](size_t i) -> std::string_view { return row[i]; });
  }
  return fmt::to_string(out);
}

std::string Json(const std::vector<Cells>& rows) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json object;
    for (size_t i = 0; i < kColumns; ++i) {
      const std::string key(kListKeys[i].key);
      // The one column written as a JSON number. Its cell was made by std::to_string in CellsOf,
      // so from_chars reads the same count back: "3" becomes 3.
      if (key == "rules") {
        size_t count = 0;
        std::from_chars(row[i].data(), row[i].data() + row[i].size(), count);
        object[key] = count;
      } else {
        object[key] = row[i];
      }
    }
    list.push_back(std::move(object));
  }
  // Names and file contents may hold any byte: never fail on one.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

// An empty format means table. The format is looked at only after the rows are built, which costs
// nothing for the empty report runList uses to test it.
Result<std::string> RenderList(const drift::Report& report, std::string_view format) {
  std::vector<Cells> rows;
  for (const auto& tenant : report.tenants) {
    // Every cell on one line, whatever LXD or a container reported.
    Cells cells = CellsOf(tenant);
    for (auto& cell : cells) {
      cell = EscapeControl(cell);
    }
    rows.push_back(std::move(cells));
  }
  if (format.empty() || format == "table") {
    return Table(rows);
  }
  if (format == "csv") {
    return Csv(rows);
  }
  if (format == "json") {
    return Json(rows);
  }
  return failf("unknown format \"{}\": table, csv or json", format);
}

Status runList(const cli::Args& /*args*/, const cli::OptionValues& options) {
  const std::string format = cli::OptionValue(options, "format");
  // An unknown format is refused before anything is read.
  TRY(RenderList({}, format));
  // The status word needs no DID rules from Kamailio: a check probes them.
  TRY_ASSIGN(const auto snapshot, inventory::Gather({.probe_rules = false}));
  TRY_ASSIGN(const std::string text, RenderList(drift::Compare(snapshot), format));
  Sys().Print(text);
  return {};
}

void AddListCommand(cli::Command& root) {
  root.Add({.use = "list",
            .short_help = "List the tenants: containers, limits, routing, site and status",
            .exact_args = 0,
            .run = runList,
            .options = {{"format", "Output format: {table, csv, json}"}}});
}

}  // namespace zarn
