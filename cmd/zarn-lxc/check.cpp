#include "cmd/zarn-lxc/check.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zarn-lxc/args.h"
#include "common/backup/backup_leftovers.h"
#include "common/host/system.h"
#include "common/tenant/inventory.h"
#include "common/tenant/repair.h"
#include "common/util/table.h"
#include "common/util/text.h"

namespace zarn {
namespace {

constexpr std::array<std::string_view, 4> kHeadings = {"TENANT", "SERVICE", "EXPECTED", "FOUND"};

std::string Table(const std::vector<drift::Finding>& findings, size_t tenants) {
  if (findings.empty()) {
    return fmt::format("No findings: {} tenant{} checked.\n", tenants, tenants == 1 ? "" : "s");
  }
  std::vector<TableRow> rows;
  rows.reserve(findings.size());
  for (const auto& f : findings) {
    rows.push_back({f.tenant, f.ServiceShown(), f.expected, f.found});
  }
  return RenderTable(kHeadings, rows);
}

std::string Json(const std::vector<drift::Finding>& findings) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& f : findings) {
    list.push_back({{"tenant", f.tenant},
                    {"service", f.ServiceShown()},
                    {"expected", f.expected},
                    {"found", f.found}});
  }
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// A finding may quote what a tenant's root user wrote (the container's host
// name, its PBX settings): escaped, every finding stays one row.
std::vector<drift::Finding> Shown(const std::vector<drift::Finding>& findings) {
  std::vector<drift::Finding> shown;
  shown.reserve(findings.size());
  for (const auto& f : findings) {
    shown.push_back({EscapeControl(f.tenant), f.service, EscapeControl(f.expected),
                     EscapeControl(f.found), EscapeControl(f.front)});
  }
  return shown;
}

// Deletes what interrupted backups left (common/backup/backup_leftovers.h); a
// leftover that cannot be removed does not stop the others.
Status RemoveLeftovers(const std::vector<BackupLeftover>& leftovers) {
  std::string failed;
  for (const auto& leftover : leftovers) {
    if (auto removed = RemoveBackupLeftover(leftover); !removed) {
      failed += (failed.empty() ? "" : "\n") + leftover.What() + ": " + removed.error().message;
    }
  }
  if (!failed.empty()) {
    return fail(failed);
  }
  return {};
}

void AddLeftoverFindings(drift::Report& report, const std::vector<BackupLeftover>& leftovers) {
  for (const auto& leftover : leftovers) {
    LeftoverFinding f = FindingOf(leftover);
    report.findings.push_back({f.tenant, f.service, f.expected, f.found});
  }
}

// The advice of a tenant's rule that another tenant's rule wins (only
// `only`'s when not empty).
void PrintAdvice(const drift::Report& report, const std::string& only = "") {
  auto wanted = [&](const drift::Finding& advice) {
    return only.empty() || advice.tenant == EscapeControl(only);
  };
  for (const auto& advice : Shown(report.shadowed)) {
    if (wanted(advice)) {
      Sys().Print(
          fmt::format("I: {}: number {} of its DID rules goes to did {}, whose rule wins "
                      "it (an exact number before the longest prefix before the first "
                      "glob; the first imported of a pattern)\n",
                      advice.tenant, advice.expected, advice.found));
    }
  }
  for (const auto& advice : Shown(report.unlimited)) {
    if (wanted(advice)) {
      Sys().Print(fmt::format(
          "I: {0}: no memory and no process limit, so it can take the host's memory or PIDs "
          "(res cfg {0} --mem SIZE; lxc config set {0} limits.processes N)\n",
          advice.tenant));
    }
  }
  for (const auto& advice : Shown(report.isolation_pending)) {
    if (wanted(advice)) {
      Sys().Print(fmt::format(
          "I: {0}: port isolation pending until its next stop and start (zarn-lxc stop {0}; "
          "zarn-lxc start {0})\n",
          advice.tenant));
    }
  }
}

}  // namespace

Result<std::string> RenderFindings(const std::vector<drift::Finding>& findings, size_t tenants,
                                   std::string_view format) {
  if (format.empty() || format == "table") {
    return Table(Shown(findings), tenants);
  }
  if (format == "json") {
    return Json(Shown(findings));
  }
  return failf("unknown format \"{}\": table or json", format);
}

Status runCheck(const cli::Args& args, const cli::OptionValues& options) {
  for (size_t i = 0; i < args.size(); ++i) {
    TRY(CheckContainerNames(args, {i}));
  }
  const std::string format = cli::OptionValue(options, "format");
  const bool fix = options.contains("fix");
  const bool prune = options.contains("prune");
  if (prune && !fix) {
    return fail("--prune removes records only with --fix");
  }
  TRY(RenderFindings({}, 0, format));
  TRY_ASSIGN(auto snapshot, inventory::Gather({.networks = true}));
  drift::Report report = drift::Compare(snapshot, args);
  // What interrupted backups left: the tool's own snapshots and copies that
  // no live backup holds.
  std::vector<BackupLeftover> leftovers = Abandoned(FindBackupLeftovers(snapshot, args));
  Status repaired;
  if (fix && (!report.findings.empty() || !leftovers.empty())) {
    // A tenant that could not be repaired does not stop the others; what
    // failed is the run's error once what is left has been shown.
    if (!report.findings.empty()) {
      repaired = Repair(snapshot, report, prune);
    }
    if (Status removed = RemoveLeftovers(leftovers); !removed) {
      repaired = fail(repaired ? removed.error().message
                               : repaired.error().message + "\n" + removed.error().message);
    }
    TRY_ASSIGN(snapshot, inventory::Gather({.networks = true}));
    report = drift::Compare(snapshot, args);
    leftovers = Abandoned(FindBackupLeftovers(snapshot, args));
  }
  AddLeftoverFindings(report, leftovers);
  TRY_ASSIGN(const std::string text,
             RenderFindings(report.findings, report.tenants.size(), format));
  Sys().Print(text);
  if (format.empty() || format == "table") {
    PrintAdvice(report);
  }
  if (!repaired) {
    return repaired;
  }
  if (!report.findings.empty()) {
    return std::unexpected(Error{"", kFindingsExit});
  }
  return {};
}

Status CheckTenantHere(const std::string& name) {
  TRY_ASSIGN(const auto snapshot,
             inventory::Gather({.files_of = std::vector<std::string>{name}, .fronts = false}));
  drift::Report report = drift::Compare(snapshot, {name});
  AddLeftoverFindings(report, Abandoned(FindBackupLeftovers(snapshot, {name})));
  std::erase_if(report.findings, [&](const drift::Finding& f) { return f.tenant != name; });
  TRY_ASSIGN(const std::string text, RenderFindings(report.findings, 1, "table"));
  Sys().Print(text);
  PrintAdvice(report, name);
  if (!report.findings.empty()) {
    return std::unexpected(Error{"", kFindingsExit});
  }
  return {};
}

void AddCheckCommand(cli::Command& root) {
  root.Add({.use = "check [<container> ...] [flags]",
            .short_help =
                "Compare every tenant's records in LXD, Kamailio, Apache and the PBX with "
                "what they should be",
            .run = runCheck,
            .options = {
                {"fix", "Repair the findings of running tenants, then check again", true},
                {"format", "Output format: {table, json}"},
                {"prune", "With --fix: remove the records of names without a container", true}}});
}

}  // namespace zarn
