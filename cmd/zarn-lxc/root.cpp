/*
 * Assembles the command tree of zarn-lxc: a root command is made, and one Add function after
 * another hangs its commands on it. Order matters near the end, where two calls act on the
 * commands already present and version is added after both.
 */
#include "cmd/zarn-lxc/root.h"

#include "cmd/zarn-lxc/audit.h"
#include "cmd/zarn-lxc/backup.h"
#include "cmd/zarn-lxc/check.h"
#include "cmd/zarn-lxc/config.h"
#include "cmd/zarn-lxc/delete.h"
#include "cmd/zarn-lxc/did.h"
#include "cmd/zarn-lxc/fronts.h"
#include "cmd/zarn-lxc/httpcfg.h"
#include "cmd/zarn-lxc/init.h"
#include "cmd/zarn-lxc/kamailio.h"
#include "cmd/zarn-lxc/launch.h"
#include "cmd/zarn-lxc/list.h"
#include "cmd/zarn-lxc/move.h"
#include "cmd/zarn-lxc/pbxcfg.h"
#include "cmd/zarn-lxc/rename.h"
#include "cmd/zarn-lxc/res.h"
#include "cmd/zarn-lxc/start.h"
#include "cmd/zarn-lxc/stop.h"
#include "cmd/zarn-lxc/version.h"

namespace zarn {

std::unique_ptr<cli::Command> BuildTree() {
  auto tree =
      std::make_unique<cli::Command>(cli::Command{.use = "zarn-lxc <command> [<param1> ...]",
                                                  .short_help = "Utility for ZARN MT configuration",
                                                  .usage_on_failure = true,
                                                  .error_line = true});
  // Refers to the heap object: returning the unique_ptr hands over the pointer and does not move
  // the Command, so references to the root stay valid.
  cli::Command& root = *tree;
  AddBackupCommand(root);
  AddBackupsCommand(root);
  AddCheckCommand(root);
  AddConfigCommand(root);
  AddDeleteCommand(root);
  AddDidCommand(root);
  AddDrainCommand(root);
  AddFrontCommands(root);
  AddHttpcfgCommand(root);
  AddInitCommand(root);
  AddKamcfgCommand(root);
  AddLaunchCommand(root);
  AddListCommand(root);
  AddMoveCommand(root);
  AddPbxcfgCommand(root);
  AddRenameCommand(root);
  AddResCommand(root);
  AddRestoreCommand(root);
  AddStartCommand(root);
  AddStopCommand(root);
  // Has to follow the commands above; one added below this call is not covered by it.
  TellOtherFrontsAfterEachCommand(root);
  // Outermost, so that a line holds the outcome the operator sees.
  AuditEachCommand(root);
  // It changes nothing and asks nothing of the other fronts: it answers on
  // any host, whatever its settings.
  AddVersionCommand(root);
  return tree;
}

}  // namespace zarn
