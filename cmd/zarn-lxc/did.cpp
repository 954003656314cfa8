/*
 * Connects did export and did import to the code that works on the routing table. Export passes on
 * a file name and a way to list the containers. Import picks its source, runs either the real
 * import or the dry run over it, then releases the tenant locks that the import took on the way
 * and folds any failure of that release into its own result.
 */
#include "cmd/zarn-lxc/did.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cmd/zarn-lxc/args.h"
#include "common/container.h"
#include "common/fronts/fronts.h"
#include "common/host/system.h"
#include "common/kamalioFunc.h"
#include "common/util/fd.h"
#include "common/util/file.h"

namespace zarn {
namespace {

// Everything a source holds, up to its end.
Result<std::string> readAll(csv::Source& source) {
  // Only a read of 0 bytes ends the loop; a short one does not, as a terminal hands over a line at
  // a time. A failed read returns its error and drops the text gathered so far.
  std::string text;
  char buffer[4096];
  for (;;) {
    TRY_ASSIGN(auto read, source.Read(buffer, sizeof buffer));
    if (read == 0) {
      return text;
    }
    text.append(buffer, read);
  }
}

}  // namespace

// Arguments after the file name are ignored.
Status runDidExport(const cli::Args& args, const cli::OptionValues& /*options*/) {
  return DidExport(args.empty() ? "" : args[0], ContainerNames);
}

Status runDidImport(const cli::Args& args, const cli::OptionValues& options) {
  // Owns the descriptor of a named file and closes it on return. fd below only borrows the number,
  // so standard input is left open.
  UniqueFd file;
  std::string name = "/dev/stdin";
  int fd = STDIN_FILENO;
  // open hands out the lowest free number, so once standard input has been closed, descriptor 0
  // may belong to some other file, which must not be read as rules.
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
  csv::FdSource file_input(fd, name);
  csv::Source* input = &file_input;
  // The import holds its transaction, every old rule already deleted, while
  // it reads the input. An operator typing rules at a terminal would hold it
  // for as long as the typing takes, so a terminal is read to its end first.
  std::string typed;
  // Declared outside the block below because input points to it until the import has finished.
  std::optional<csv::StringSource> typed_input;
  // Tests the descriptor in use, so a terminal given by its path is read to its end first as well.
  if (::isatty(fd)) {
    TRY_ASSIGN(auto text, readAll(file_input));
    typed = std::move(text);
    input = &typed_input.emplace(typed);
  }
  // Every registered tenant's lock, for the whole import (the import names
  // them); what it changed reaches the other fronts before they go. A dry
  // run takes none.
  std::optional<TenantLock> locks;
  // The real import calls back with the tenants' names, and only then is locks filled; it stays
  // empty in a dry run or when the import ends before that call.
  auto imported =
      options.contains("dry-run")
          ? DidImportDryRun(*input, ContList)
          : DidImport(*input, ContList, [&](const std::vector<std::string>& names) -> Status {
              TRY_ASSIGN(auto taken, TenantLock::AcquireAll(names));
              locks.emplace(std::move(taken));
              return {};
            });
  // Released by hand, whether or not the import succeeded, because the release has a status that a
  // destructor could not return.
  Status fronts = locks ? ReleaseTenantLock(std::move(*locks)) : Status{};
  // Bad rows fail the run even when the import's own status is good. The message has that status's
  // text, if any, on its first line and the rows on the second, as in "a, b".
  if (!imported.bad_rows.empty()) {
    return WithFrontFailures(
        failf("{}\n {}", imported.status ? "" : imported.status.error().message,
              fmt::join(imported.bad_rows, ", ")),
        std::move(fronts));
  }
  return WithFrontFailures(std::move(imported.status), std::move(fronts));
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
  // The audit wrapper knows this command as "did import", the group's name and its own joined;
  // renaming either without changing the wrapper's list would end the audit lines of imports.
  group.Add(
      {.use = "import [<file_name>]",
       .short_help = "Import the DID routing information from a CSV file. If a file is not "
                     "configured then stdin is used.",
       .long_help =
           "Import the DID routing information from a CSV file. If a file is not "
           "configured then stdin is used.\n"
           "\n"
           "A number reaches the tenant of the rule that wins it: a pattern without *, ? and\n"
           "[ (an exact number) before the longest pattern of digits and one final * (a\n"
           "prefix) before the first other pattern (a glob) in file order. Of rules with the\n"
           "same pattern, the first in the file wins. So a glob inside another tenant's\n"
           "prefix loses to the prefix; an exact number wins over both.\n"
           "\n"
           "With --dry-run the file is read and refused as the import would refuse it, and\n"
           "nothing changes (no rule written, no tenant locked, Kamailio not reloaded). It\n"
           "prints one line per tenant whose rules the import would change or keep,\n"
           "\"tenant NAME: A to add, K to keep, R to remove\" in name order (a tenant whose\n"
           "rules all go too), then \"did D (no tenant): ...\" for rules that route to no\n"
           "tenant here, then \"total: ...\". A rule is kept when the table holds one of the\n"
           "same tenant and pattern; its place in the file is not compared.",
       .exact_args = -1,
       .run = runDidImport,
       .options = {{"dry-run",
                    "Check the file, print what the import would change per tenant; change "
                    "nothing",
                    true}}});
}

}  // namespace zarn
