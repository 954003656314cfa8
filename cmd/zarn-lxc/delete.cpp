#include "cmd/zarn-lxc/delete.h"

#include "cmd/zarn-lxc/args.h"
#include "common/apache.h"
#include "common/common.h"
#include "common/kamalioFunc.h"

namespace zarn {

// Once the database is open, every step runs whatever the earlier ones did:
// a half-removed tenant must still be removable by running delete again.
Status runDelete(const cli::Args& args) {
  TRY(CheckContainerNames(args, {0}));
  const std::string& name = args[0];
  auto db = OpenDB();
  TRY(db);
  (void)KamailioRemove(name, *db);
  Progress("I: stopping " + name);
  (void)runCommandQuiet("lxc", {"stop", "--force", name});
  Progress("I: deleting " + name);
  (void)runCommandQuiet("lxc", {"delete", name});
  DeleteContainerVhost(name);
  (void)ReloadWebServer();
  return {};
}

void AddDeleteCommand(cli::Command& root) {
  root.Add({.use = "delete <container>",
            .aliases = {"del"},
            .short_help = "Stop and delete a container",
            .exact_args = 1,
            .run = runDelete});
}

}  // namespace zarn
