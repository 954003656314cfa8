/*
 * Turns the backup, restore and backups command lines into calls of the backup library and prints
 * what came of them. Making and restoring a backup is left to BackupTenant and RestoreTenant once
 * the arguments have passed their checks; a restore ends with CheckTenantHere, so its exit status
 * also tells whether the restored tenant shows findings. The listing has two steps: a directory
 * scan that reads each file's manifest into a row, then a renderer that works on the rows alone
 * and touches no file.
 */
#include "cmd/zarn-lxc/backup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zarn-lxc/args.h"
#include "cmd/zarn-lxc/check.h"
#include "common/backup/backup.h"
#include "common/backup/tenant_backup.h"
#include "common/host/system.h"
#include "common/util/table.h"

namespace zarn {
namespace {

// Looks at one directory, without descending into it. A directory that cannot be opened, whatever
// the reason, gives the same empty list as one without backups.
std::vector<KeptBackup> Kept(const std::string& dir) {
  std::vector<KeptBackup> kept;
  // unique_ptr calls its deleter only for a non-null pointer, so a failed opendir never reaches
  // closedir.
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) {
    return kept;  // no backup made yet
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    // The leading dot also takes out the entries "." and "..".
    if (name.starts_with('.') || !name.ends_with(backup::kBackupSuffix)) {
      continue;
    }
    const std::string path = dir + "/" + name;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is listed with its target's size. A
    // directory named like a backup, or a file gone since readdir, is passed over.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    KeptBackup row{.file = path, .size = static_cast<uint64_t>(st.st_size)};
    // A file whose manifest cannot be read keeps its row, with tenant and created empty, so that
    // it still shows in the listing.
    if (auto manifest = backup::ReadManifest(path)) {
      row.tenant = manifest->name;
      row.created = manifest->created;
    }
    kept.push_back(std::move(row));
  }
  // readdir promises no order; sorting by path keeps the output the same from run to run.
  std::sort(kept.begin(), kept.end(),
            [](const KeptBackup& a, const KeptBackup& b) { return a.file < b.file; });
  return kept;
}

}  // namespace

Result<std::string> RenderBackups(const std::vector<KeptBackup>& backups, std::string_view format) {
  if (format == "json") {
    // Values are matched to keys by index below, so a key added without its value must stop the
    // build.
    static_assert(std::size(kBackupKeys) == 4);
    auto list = nlohmann::ordered_json::array();
    for (const auto& b : backups) {
      const nlohmann::ordered_json values[] = {b.file, b.tenant, b.created, b.size};
      nlohmann::ordered_json object;
      for (size_t i = 0; i < std::size(kBackupKeys); ++i) {
        object[std::string(kBackupKeys[i].key)] = values[i];
      }
      list.push_back(std::move(object));
    }
    // A file name may hold bytes that are not UTF-8; the replace handler writes U+FFFD for them,
    // where the default handler would throw.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
  if (!format.empty() && format != "table") {
    return failf("unknown format \"{}\": table or json", format);
  }
  constexpr std::array<std::string_view, 4> kHeadings = {"TENANT", "CREATED", "SIZE", "FILE"};
  std::vector<TableRow> rows;
  rows.reserve(backups.size());
  for (const auto& b : backups) {
    rows.push_back({b.tenant.empty() ? "-" : b.tenant, b.created.empty() ? "-" : b.created,
                    std::to_string(b.size), b.file});
  }
  return RenderTable(kHeadings, rows);
}

Status runBackup(const cli::Args& args, const cli::OptionValues& /*options*/) {
  if (args.empty() || args.size() > 2) {
    return failf("backup takes a container and optionally a file, received {} arguments",
                 args.size());
  }
  TRY(CheckContainerNames(args, {0}));
  // The last argument is verify: delete asks for it before it removes anything, this command does
  // not. The path printed is the one BackupTenant returns, since the file argument may be empty.
  TRY_ASSIGN(auto path, BackupTenant(args[0], args.size() > 1 ? args[1] : "", false));
  Sys().Print(fmt::format("Backup of {} written to {}\n", args[0], path));
  return {};
}

Status runRestore(const cli::Args& args, const cli::OptionValues& options) {
  if (args.empty() || args.size() > 2) {
    return failf("restore takes a file and optionally a new name, received {} arguments",
                 args.size());
  }
  // Position 1 is the optional new name; position 0 is a file and is not held to the rules for
  // container names.
  TRY(CheckContainerNames(args, {1}));
  const std::string target = cli::OptionValue(options, "target");
  if (!target.empty()) {
    TRY(CheckMemberName(target));
  }
  TRY_ASSIGN(auto name,
             RestoreTenant(args[0], args.size() > 1 ? args[1] : "", target,
                           options.contains("trust-config"), options.contains("numbers")));
  Sys().Print(fmt::format("Restored {} from {}\n", name, args[0]));
  return CheckTenantHere(name);
}

Status runBackups(const cli::Args& /*args*/, const cli::OptionValues& options) {
  const std::string format = cli::OptionValue(options, "format");
  // Rendering an empty list refuses an unknown format before the directory is scanned and each
  // manifest read.
  TRY(RenderBackups({}, format));
  TRY_ASSIGN(auto text, RenderBackups(Kept(std::string(backup::kBackupDirectory)), format));
  Sys().Print(text);
  return {};
}

void AddBackupCommand(cli::Command& root) {
  root.Add({.use = "backup <container> [<file>]",
            .short_help = "Write the container and what the tool knows of the tenant to one file",
            .run = runBackup});
}

void AddBackupsCommand(cli::Command& root) {
  root.Add({.use = "backups",
            .short_help = "List the backups kept in /var/lib/zarn-lxc/backups",
            .exact_args = 0,
            .run = runBackups,
            .options = {{"format", "Output format: {table, json}"}}});
}

void AddRestoreCommand(cli::Command& root) {
  // The audit wrapper finds the tenant argument by the literal "<new name>" in this text, so
  // rewording it would stop that name from being noted.
  root.Add({.use = "restore <file> [<new name>] [flags]",
            .short_help = "Bring a tenant back from a backup file and check it",
            .run = runRestore,
            .options = {{"target",
                         "Cluster member to restore the container on (default: where "
                         "LXD places it)"},
                        {"trust-config",
                         "Keep LXD configuration that a tenant container does not carry "
                         "(privileged, raw.*, host paths, other devices or profiles)",
                         true},
                        {"numbers",
                         "Restore the DID patterns another tenant routes already (they then "
                         "ring only one of the two)",
                         true}}});
}

}  // namespace zarn
