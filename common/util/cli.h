// A small command tree with the behaviour operators know from Go tools built
// on cobra: exact selection by name or alias, options anywhere after the
// command words, "--" ending options, -h/--help, a help command, suggestions
// for mistyped top-level words, and the same help layout and messages.
// General-purpose C++ parsers print other messages and exit codes and drop
// the mistyped word, so the tree is our own. It is data: the help text, the
// man page and the shell completion are all rendered from the same records.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/result.h"

namespace zarn::cli {

using Args = std::vector<std::string>;
// The values of the text options given on the command line, by option name
// (without the dashes); the last one given counts. An option not given has
// no entry.
using OptionValues = std::map<std::string, std::string, std::less<>>;
using Handler = std::function<Status(const Args& args, const OptionValues& options)>;

// A long option with a text value (--name VALUE or --name=VALUE), or a
// switch (--name, or --name=true|false): a switch that is on has the value
// "true", one that is off has no entry.
struct Option {
  std::string name;
  std::string help;
  bool is_switch = false;
};

// The value of an option, "" when it was not given.
std::string OptionValue(const OptionValues& options, std::string_view name);

struct Command {
  std::string use;                   // usage text; its first word is the name
  std::vector<std::string> aliases;  // same level only
  std::string short_help;
  // What "COMMAND --help" and the man page say in place of short_help, when
  // there is more to say than fits the list of commands; lines of help text.
  std::string long_help;
  int exact_args = -1;            // -1: any number
  Handler run;                    // empty only for the root
  bool group = false;             // a group: its handler shows its help, status 1
  bool usage_on_failure = false;  // write the usage block before a failure
  bool error_line = false;        // write "Error: ..." before a failure
  bool sort_options = true;       // list options sorted by name in help
  // Run by the tool itself (on another host, say), not by an operator: left
  // out of help, suggestions, the man page and completion.
  bool hidden = false;
  std::vector<Option> options;  // in registration order

  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> children;  // in the order added

  // Adds a subcommand and returns it, in its place in the tree: add its own
  // subcommands to what this returns. Commands live on the heap, so a tree
  // built this way never moves and no parent pointer goes stale.
  Command& Add(Command child);
  std::string Name() const;
  std::string Path() const;                      // the names from the root down, joined by blanks
  Command* Find(const std::string& word) const;  // a child by name or alias
};

// Group handler: writes the command's help to `out` and ends the run with
// status 1 (Execute returns 1).
inline constexpr int kGroupExit = 1;

// Runs one command line (the words after the program name) against the tree
// whose root is `root`; returns the exit status. Help goes to `out`; failures
// are reported on `err`, the failure's own message last.
int Execute(Command& root, const Args& words, std::ostream& out, std::ostream& err);

// Rendering, shared with the man page and completion generators.
std::string HelpText(const Command& command);  // short help, blank line, usage block
std::string UsageBlock(const Command& command);
// The help command that Execute adds to the root, for generators.
void EnsureHelpCommand(Command& root);

// Go-style quoting: %q of a text, %q of a single byte, and %#q of a list.
std::string Quote(std::string_view text);
std::string QuoteByte(unsigned char c);
std::string QuoteList(const Args& words);

// Levenshtein distance in bytes, as given (callers fold case first).
size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace zarn::cli
