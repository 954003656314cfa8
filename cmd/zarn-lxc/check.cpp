/*
 * Compares what the shared services hold with what the tool would write for each tenant, prints
 * the differences and turns them into the exit status. A run gathers one snapshot, derives both
 * the report and the abandoned leftovers from it, repairs them if asked to, and then gathers and
 * compares again so that the output shows what is left. Leftovers stay apart from the report until
 * the repairs are over and join it only for the output. CheckTenantHere is the short form for a
 * single tenant and repairs nothing.
 */
#include "cmd/zarn-lxc/check.h"

#include <chrono>

#include <fmt/format.h>

#include "cmd/zarn-lxc/args.h"
#include "common/backup/backup_leftovers.h"
#include "common/host/system.h"
#include "common/tenant/findings.h"
#include "common/tenant/inventory.h"
#include "common/tenant/repair.h"

namespace zarn {
namespace {

// Deletes what interrupted backups left (common/backup/backup_leftovers.h); a
// leftover that cannot be removed does not stop the others. A dry run names
// each one instead (the removal itself prints nothing).
Status RemoveLeftovers(const std::vector<BackupLeftover>& leftovers, RepairMode mode) {
  // Messages gather here, one per line, so that the single error returned names each leftover that
  // stayed.
  std::string failed;
  for (const auto& leftover : leftovers) {
    if (mode == RepairMode::kDryRun) {
      Progress(fmt::format("I: removing {}, left by an interrupted backup", leftover.What()));
      continue;
    }
    if (auto removed = RemoveBackupLeftover(leftover); !removed) {
      failed += (failed.empty() ? "" : "\n") + leftover.What() + ": " + removed.error().message;
    }
  }
  if (!failed.empty()) {
    return fail(failed);
  }
  return {};
}

constexpr std::string_view kDryRunHeader =
    "I: a dry run: the repairs check --fix would make now, in its order; nothing is changed";

// Makes leftovers ordinary findings, so that they are rendered and count towards the exit status.
// In runCheck this must come after the repairs: Repair works on the report, while leftovers are
// removed by RemoveLeftovers.
void AddLeftoverFindings(drift::Report& report, const std::vector<BackupLeftover>& leftovers) {
  for (const auto& leftover : leftovers) {
    LeftoverFinding f = FindingOf(leftover);
    report.findings.push_back({f.tenant, f.service, f.expected, f.found});
  }
}

// What the metrics show besides the report, of a snapshot read at `read_at`.
CheckFacts FactsOf(const inventory::Snapshot& snapshot,
                   std::chrono::system_clock::time_point read_at) {
  // Whole seconds since the epoch; the fraction is cut off.
  CheckFacts facts{
      .checked_at =
          std::chrono::duration_cast<std::chrono::seconds>(read_at.time_since_epoch()).count()};
  // Sums the rules over all DIDs: one DID with 3 rules and one with 2 give 5.
  for (const auto& [did, rules] : snapshot.rules) {
    facts.did_rules += static_cast<int64_t>(rules);
  }
  return facts;
}

// The advice of the report (only `only`'s when not empty).
void PrintAdvice(const drift::Report& report, const std::string& only = "") {
  if (std::string advice = RenderAdvice(report, only); !advice.empty()) {
    Sys().Print(advice);
  }
}

}  // namespace

Status runCheck(const cli::Args& args, const cli::OptionValues& options) {
  // CheckContainerNames takes positions, so each argument gets its own call; the first bad name
  // ends the run before anything is gathered.
  for (size_t i = 0; i < args.size(); ++i) {
    TRY(CheckContainerNames(args, {i}));
  }
  const std::string format = cli::OptionValue(options, "format");
  const bool fix = options.contains("fix");
  const bool prune = options.contains("prune");
  if (prune && !fix) {
    return fail("--prune removes records only with --fix");
  }
  const RepairMode mode = options.contains("dry-run") ? RepairMode::kDryRun : RepairMode::kFix;
  if (mode == RepairMode::kDryRun && !fix) {
    return fail("--dry-run lists the repairs of --fix: only with --fix");
  }
  // An empty report is rendered only to refuse an unknown format here; otherwise that error would
  // come after --fix had already made its changes.
  TRY(RenderReport({}, {}, format));
  // Taken before the gathering starts, so that the reported time is never later than the data it
  // stands for.
  auto read_at = Sys().Now();
  TRY_ASSIGN(auto snapshot, inventory::Gather({.networks = true}));
  drift::Report report = drift::Compare(snapshot, args);
  // What interrupted backups left: the tool's own snapshots and copies that
  // no live backup holds.
  std::vector<BackupLeftover> leftovers = Abandoned(FindBackupLeftovers(snapshot, args));
  // Starts as success and carries a failed repair past the second reading and the printing.
  Status repaired;
  if (fix && (!report.findings.empty() || !leftovers.empty())) {
    // A tenant that could not be repaired does not stop the others; what
    // failed is the run's error once what is left has been shown.
    if (mode == RepairMode::kDryRun) {
      Progress(kDryRunHeader);
    }
    if (!report.findings.empty()) {
      repaired = Repair(snapshot, report, prune, mode);
    }
    if (Status removed = RemoveLeftovers(leftovers, mode); !removed) {
      // A Status holds one error, so when both steps failed their messages are joined, the
      // repair's first.
      repaired = fail(repaired ? removed.error().message
                               : repaired.error().message + "\n" + removed.error().message);
    }
    // A dry run changed nothing: what it found is still what there is.
    if (mode == RepairMode::kFix) {
      // Time, snapshot, report and leftovers are replaced together; keeping any of the old ones
      // would mix facts from before and after the repairs in one output.
      read_at = Sys().Now();
      TRY_ASSIGN(snapshot, inventory::Gather({.networks = true}));
      report = drift::Compare(snapshot, args);
      leftovers = Abandoned(FindBackupLeftovers(snapshot, args));
    }
  }
  AddLeftoverFindings(report, leftovers);
  TRY_ASSIGN(const std::string text, RenderReport(report, FactsOf(snapshot, read_at), format));
  Sys().Print(text);
  // The advice is prose and would break the json and prometheus output for the programs that parse
  // it.
  if (format.empty() || format == "table") {
    PrintAdvice(report);
  }
  // A failed repair outranks remaining findings: the run ends with its message instead of the bare
  // findings status.
  if (!repaired) {
    return repaired;
  }
  if (!report.findings.empty()) {
    // The message is empty because the findings are already printed; only the exit status is still
    // to be passed on.
    return std::unexpected(Error{"", kFindingsExit});
  }
  return {};
}

Status CheckTenantHere(const std::string& name) {
  TRY_ASSIGN(const auto snapshot,
             inventory::Gather({.files_of = std::vector<std::string>{name}, .fronts = false}));
  drift::Report report = drift::Compare(snapshot, {name});
  AddLeftoverFindings(report, Abandoned(FindBackupLeftovers(snapshot, {name})));
  // Runs after the leftovers are added and before anything is rendered, so that a finding under
  // another name neither shows nor makes a good restore end with status 2.
  std::erase_if(report.findings, [&](const drift::Finding& f) { return f.tenant != name; });
  TRY_ASSIGN(const std::string text, RenderFindings(report.findings, 1, "table"));
  Sys().Print(text);
  PrintAdvice(report, name);
  if (!report.findings.empty()) {
    return std::unexpected(Error{"", kFindingsExit});
  }
  return {};
}

// The audit wrapper looks up "fix" and "dry-run" by name to decide whether a check changes the
// host, so renaming either option here needs the same change there.
void AddCheckCommand(cli::Command& root) {
  root.Add({.use = "check [<container> ...] [flags]",
            .short_help =
                "Compare every tenant's records in LXD, Kamailio, Apache and the PBX with "
                "what they should be",
            .long_help =
                "Compare every tenant's records in LXD, Kamailio, Apache and the PBX with "
                "what they should be\n"
                "\n"
                "With --fix --dry-run (and --prune) nothing is changed: after a first line\n"
                "saying so, it prints the \"I: \" lines of the repairs --fix would make now, in\n"
                "the order it makes them (the removal of what interrupted backups left too),\n"
                "reading afresh what --fix reads but taking no tenant's lock, then the\n"
                "findings as they stand; the exit status is 2 when there are any. Each repair\n"
                "is taken to succeed; what a tenant whose rename stopped half-way needs after\n"
                "the rename's end is known only once it is done.",
            .run = runCheck,
            .options = {
                {"dry-run", "With --fix: print the repairs it would make, change nothing", true},
                {"fix", "Repair the findings of running tenants, then check again", true},
                {"format", "Output format: {table, json, prometheus}"},
                {"prune", "With --fix: remove the records of names without a container", true}}});
}

}  // namespace zarn
