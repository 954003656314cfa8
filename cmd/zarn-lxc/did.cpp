#include "cmd/zarn-lxc/did.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "cmd/zarn-lxc/args.h"
#include "common/kamalioFunc.h"
#include "common/system.h"
#include "common/util/fd.h"
#include "common/util/file.h"

namespace zarn {

// Arguments after the file name are ignored.
Status runDidExport(const cli::Args& args, const cli::OptionValues& /*options*/) {
  return DidExport(args.empty() ? "" : args[0]);
}

Status runDidImport(const cli::Args& args, const cli::OptionValues& /*options*/) {
  UniqueFd file;
  std::string name = "/dev/stdin";
  int fd = STDIN_FILENO;
  if (args.empty() && StandardInputWasClosed()) {
    return std::unexpected(PathError("read", name, EBADF));
  }
  if (!args.empty()) {
    name = args[0];
    file.reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      return std::unexpected(PathError("open", name, errno));
    }
    fd = file.get();
  }
  csv::FdSource input(fd, name);
  auto imported = DidImport(input);
  if (!imported.bad_rows.empty()) {
    return failf("{}\n {}", imported.status ? "" : imported.status.error().message,
                 fmt::join(imported.bad_rows, ", "));
  }
  return imported.status;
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
