#include "cmd/zarn-lxc/audit.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

#include "common/host/audit.h"
#include "common/host/rules.h"

namespace zarn {
namespace {

// The commands that may change the host; check only with --fix. Every
// other command reads (list, backups, did export), or makes nothing that
// outlives it (backup's snapshot and copy, front-state).
constexpr std::string_view kChanging[] = {
    "config",     "delete",     "did import", "drain", "httpcfg del", "httpcfg gen", "init",
    "kamcfg del", "kamcfg gen", "launch",     "move",  "pbxcfg del",  "pbxcfg gen",  "rename",
    "res cfg",    "restore",    "start",      "stop",  "sync"};

bool Changes(const std::string& path, const cli::OptionValues& options) {
  if (options.contains("dry-run")) {
    return false;  // did import and check --fix: it prints, it changes nothing
  }
  if (path == "check") {
    return options.contains("fix");
  }
  return std::find(std::begin(kChanging), std::end(kChanging), path) != std::end(kChanging);
}

// The positions of the arguments that name tenants, read from the usage
// ("rename <container> <new name>": 0 and 1; "restore <file> [<new
// name>]": 1). A placeholder may hold a blank; "[flags]" is none.
std::vector<size_t> NamePositions(std::string_view use) {
  std::vector<size_t> positions;
  size_t position = 0;
  use.remove_prefix(std::min(use.size(), use.find(' ')));  // the command's name
  while (!use.empty()) {
    if (use.front() == ' ') {
      use.remove_prefix(1);
      continue;
    }
    const char close = use.front() == '<' ? '>' : use.front() == '[' ? ']' : ' ';
    const size_t end = use.find(close, 1);
    const std::string_view word =
        use.substr(0, end == std::string_view::npos ? use.size() : end + (close != ' '));
    use.remove_prefix(word.size());
    if (word.starts_with('<') || word.starts_with("[<")) {
      if (word == "<container>" || word == "<new name>" || word == "[<new name>]") {
        positions.push_back(position);
      }
      ++position;
    }
  }
  return positions;
}

// "res cfg": the names from below the root down.
std::string CommandPath(const cli::Command& command) {
  if (!command.parent || !command.parent->parent) {
    return command.Name();
  }
  return CommandPath(*command.parent) + " " + command.Name();
}

}  // namespace

void AuditEachCommand(cli::Command& command) {
  for (auto& child : command.children) {
    AuditEachCommand(*child);
  }
  if (!command.run || command.group) {
    return;
  }
  command.run = [inner = std::move(command.run), path = CommandPath(command),
                 names = NamePositions(command.use)](const cli::Args& args,
                                                     const cli::OptionValues& options) -> Status {
    if (!Changes(path, options)) {
      return inner(args, options);
    }
    for (size_t position : names) {
      if (position < args.size() && ContainerNameVal(args[position])) {
        audit::NoteTenant(args[position]);
      }
    }
    Status status = inner(args, options);
    audit::Record record = audit::TakeNotes();
    record.command = path;
    record.outcome = status;
    audit::Send(record);
    return status;
  };
}

}  // namespace zarn
