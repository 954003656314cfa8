// The backup, restore and backups commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/cli.h"
#include "common/util/json.h"

namespace zarn {

void AddBackupCommand(cli::Command& root);
void AddBackupsCommand(cli::Command& root);
void AddRestoreCommand(cli::Command& root);

Status runBackup(const cli::Args& args, const cli::OptionValues& options = {});
Status runRestore(const cli::Args& args, const cli::OptionValues& options = {});
Status runBackups(const cli::Args& args, const cli::OptionValues& options = {});

// The listing of kept backups in a format of list's ("table" or "json").
struct KeptBackup {
  std::string file;
  std::string tenant;  // "" when the file's manifest cannot be read
  std::string created;
  uint64_t size = 0;
};
Result<std::string> RenderBackups(const std::vector<KeptBackup>& backups, std::string_view format);

// The keys of each backup's object in the "json" format, in order, and what
// each holds; the manual page lists them.
inline constexpr JsonKey kBackupKeys[] = {
    {"file", "the backup file's path, in /var/lib/zarn-lxc/backups"},
    {"tenant", "the tenant its manifest names, \"\" when the manifest cannot be read"},
    {"created", "when it was written, in UTC (2026-12-16T14:52:43Z); \"\" as for tenant"},
    {"size", "the file's size in bytes (a number)"}};

}  // namespace zarn
