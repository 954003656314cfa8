#include "cmd/zarn-lxc/did.h"

#include "cmd/zarn-lxc/args.h"

namespace zarn {

Status runDidExport(const cli::Args& args) {
  (void)args;
  return fail("export: not built yet");
}

Status runDidImport(const cli::Args& args) {
  (void)args;
  return fail("import: not built yet");
}

void AddDidCommand(cli::Command& root) {
  auto& group = root.Add({.use = "did export|import",
                          .short_help = "Export/Import DID routing information to/from CSV file.",
                          .group = true});
  group.Add({.use = "export [<file_name>]",
             .short_help = "Export the DID routing information to a CSV file. If a filename is not "
                           "defined then stdout is used.",
             .exact_args = -1,
             .run = runDidExport});
  group.Add({.use = "import [<file_name>]",
             .short_help = "Import the DID routing information from a CSV file. If a file is not "
                           "configured then stdin is used.",
             .exact_args = -1,
             .run = runDidImport});
}

}  // namespace zarn
