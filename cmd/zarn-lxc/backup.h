// The backup, restore and backups commands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/cli.h"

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

}  // namespace zarn
