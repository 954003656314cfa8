// The command line, on the tool's real command tree with every handler
// replaced by a recorder (the real ones would run LXD, the database, ...).
//
// Input: a first piece (up to the first NUL byte) and the words, one per
// NUL-separated piece. The first piece's first byte holds flags: bit 0 makes
// the recorders fail, with the rest of the piece as their message; bit 1
// builds a well-formed call instead (see CheckWellFormedCall; the next two
// bytes choose its form, the words give its option values and arguments).
//
// Checked, for any words:
// - the status is 0 or 1 and the run is repeatable (same status and output);
// - a handler runs only with the words that select it, with as many
//   arguments as it takes, drawn in order from the words, and with option
//   values that were typed;
// - a handler's success gives status 0 and writes nothing; its failure gives
//   status 1 and its message last on standard error, after the usage block
//   only for commands that show it;
// - without a handler: help (status 0) is the help text of a command; a
//   group (status 1) writes its help and nothing on standard error; status 0
//   with standard error is only "Unknown help topic"; every failure ends with
//   one of the parser's messages in one of the documented layouts, and the
//   message names what was typed (the unknown word with exactly the
//   commands to propose, the option as typed, ...);
// - a well-formed call always reaches its handler with exactly its arguments
//   and option values;
// - Quote, QuoteByte and QuoteList give valid UTF-8 that reads back as the
//   input, and the edit distance behaves like one.
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "cmd/zarn-lxc/resources.h"
#include "cmd/zarn-lxc/root.h"
#include "common/util/cli.h"
#include "fuzz/fuzz_util.h"

namespace {

using zarn::cli::Args;
using zarn::cli::Command;
using zarn::fuzz::Show;
using zarn::fuzz::ShowList;

struct Call {
  const Command* command;
  Args args;
  zarn::ResourceOptions options;
};
std::optional<Call> g_call;
std::optional<std::string> g_failure;  // what the recorders return

struct Tree {
  std::unique_ptr<Command> tree;
  Command& root;
  const Command* help = nullptr;
  std::vector<const Command*> leaves;
  std::set<std::string> help_texts;
  std::set<std::string> group_help_texts;
  std::vector<std::string> failure_usage;  // usage blocks written before a failure
  std::string root_usage, help_usage;
  std::set<int> exact_counts;
};

void Walk(Command& command, Tree& tree) {
  if (command.parent) {
    tree.help_texts.insert(zarn::cli::HelpText(command));
  }
  if (command.group) {
    tree.group_help_texts.insert(zarn::cli::HelpText(command));
  }
  if (command.usage_on_failure && !command.error_line) {
    tree.failure_usage.push_back(zarn::cli::UsageBlock(command));
  }
  if (command.exact_args >= 0) {
    tree.exact_counts.insert(command.exact_args);
  }
  if (command.run) {
    const Command* self = &command;
    command.run = [self](const Args& args, const zarn::cli::OptionValues& options) -> zarn::Status {
      g_call = Call{self, args, zarn::ResourceOptionsFrom(options)};
      if (g_failure) {
        return zarn::fail(*g_failure);
      }
      return {};
    };
    if (command.Name() != "help") {
      tree.leaves.push_back(self);
    }
  }
  for (auto& child : command.children) {
    Walk(*child, tree);
  }
}

Tree& TheTree() {
  static Tree* tree = [] {
    auto tree = zarn::BuildTree();
    Command& root = *tree;
    auto* built = new Tree{.tree = std::move(tree), .root = root};
    zarn::cli::EnsureHelpCommand(built->root);
    built->help = built->root.Find("help");
    built->help_texts.insert(zarn::cli::HelpText(built->root));
    built->root_usage = zarn::cli::UsageBlock(built->root);
    built->help_usage = zarn::cli::UsageBlock(*built->help);
    Walk(built->root, *built);
    return built;
  }();
  return *tree;
}

struct Run {
  int status;
  std::string out, err;
  std::optional<Call> call;
};

Run Execute(const Args& words) {
  g_call.reset();
  std::ostringstream out, err;
  int status = zarn::cli::Execute(TheTree().root, words, out, err);
  return {status, out.str(), err.str(), g_call};
}

bool IsSubsequence(const Args& part, const Args& whole) {
  size_t i = 0;
  for (const auto& word : whole) {
    if (i < part.size() && part[i] == word) {
      ++i;
    }
  }
  return i == part.size();
}

bool Contains(const Args& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) {
    for (size_t j = 0; j <= b.size(); ++j) {
      d[i][j] = i == 0   ? j
                : j == 0 ? i
                         : std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                     d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
  }
  return d[a.size()][b.size()];
}

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return text;
}

std::optional<std::string> Unquote(std::string_view quoted, char quote);

// "unknown command %q for %q" and the proposals: the top-level commands
// (not help, not hidden ones, not aliases) within two edits of the word or
// beginning with it.
bool UnknownCommandMessage(std::string_view message, const Args& words) {
  static constexpr std::string_view kHead = "unknown command ";
  if (!message.starts_with(kHead) || message.size() <= kHead.size() + 1 ||
      message[kHead.size()] != '"') {
    return false;
  }
  size_t end = kHead.size() + 1;
  while (end < message.size() && message[end] != '"') {
    end += message[end] == '\\' ? 2 : 1;
  }
  if (end >= message.size()) {
    return false;
  }
  auto word = Unquote(message.substr(kHead.size(), end + 1 - kHead.size()), '"');
  // An empty word is a positional word too, and every name begins with it.
  if (!word || word->starts_with('-') || !Contains(words, *word)) {
    return false;
  }
  std::string proposals;
  for (const auto& child : TheTree().root.children) {
    std::string name = Lower(child->Name());
    if (child->Name() != "help" && !child->hidden &&
        (Levenshtein(Lower(*word), name) <= 2 || name.starts_with(Lower(*word)))) {
      proposals += "\t" + child->Name() + "\n";
    }
  }
  if (!proposals.empty()) {
    proposals = "\n\nDid you mean this?\n" + proposals;
  }
  return message.substr(end + 1) == " for \"zarn-lxc\"" + proposals;
}

// One of the parser's own messages about these words.
bool ParserMessage(std::string_view message, const Args& words) {
  static const RE2 accepts(R"(accepts (\d+) arg\(s\), received (\d+))");
  int wanted = 0, received = 0;
  if (RE2::FullMatch(message, accepts, &wanted, &received)) {
    return TheTree().exact_counts.contains(wanted) && wanted != received &&
           received <= static_cast<int>(words.size());
  }
  auto after = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!message.starts_with(prefix)) {
      return std::nullopt;
    }
    return std::string(message.substr(prefix.size()));
  };
  if (auto name = after("unknown flag: --")) {
    // As typed, without a value joined by '='; never the help switch.
    return !name->empty() && name->find('=') == std::string::npos && (*name)[0] != '-' &&
           *name != "help" && std::any_of(words.begin(), words.end(), [&](const auto& word) {
             return word == "--" + *name || word.starts_with("--" + *name + "=");
           });
  }
  if (auto word = after("bad flag syntax: ")) {
    return Contains(words, *word) && (word->starts_with("---") || word->starts_with("--="));
  }
  if (auto word = after("flag needs an argument: ")) {
    // Only the text options need one, and only as the last word.
    return !words.empty() && *word == words.back() &&
           (*word == "--mem" || *word == "--mem-enforce" || *word == "--cpu" || *word == "--hd");
  }
  if (message.starts_with("unknown shorthand flag: ")) {
    // A letter other than h, out of a word of single dashed letters.
    return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
      if (!word.starts_with('-') || word.starts_with("--")) {
        return false;
      }
      for (size_t i = 1; i < word.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(word[i]);
        if (c != 'h' &&
            message == "unknown shorthand flag: " + zarn::cli::QuoteByte(c) + " in " + word) {
          return true;
        }
      }
      return false;
    });
  }
  if (auto rest = after("invalid argument \"")) {
    // The help switch with a value that is no boolean: --help=V or -h=V.
    return std::any_of(words.begin(), words.end(), [&](const std::string& word) {
      size_t equals = word.find('=');
      if (equals == std::string::npos) {
        return false;
      }
      std::string value = word.substr(equals + 1);
      bool help =
          word.starts_with("--help=") || (!word.starts_with("--") && word.starts_with('-') &&
                                          equals >= 2 && word[equals - 1] == 'h' && !value.empty());
      std::string quoted = zarn::cli::Quote(value);
      return help && message == "invalid argument " + quoted +
                                    " for \"-h, --help\" flag: strconv.ParseBool: parsing " +
                                    quoted + ": invalid syntax";
    });
  }
  return false;
}

// Standard error of a failure that no handler returned.
void CheckParserFailure(const std::string& err, const Args& words) {
  const Tree& tree = TheTree();
  if (err.starts_with("Error: ")) {
    // "Error: M\n", then the hint or a usage block, then "M\n" once more.
    const std::string run_hint = "Run 'zarn-lxc --help' for usage.\n";
    for (const std::string& middle : {run_hint, tree.root_usage + "\n", tree.help_usage + "\n"}) {
      size_t fixed = std::string("Error: \n\n").size() + middle.size();
      if (err.size() < fixed || (err.size() - fixed) % 2 != 0) {
        continue;
      }
      std::string message = err.substr(7, (err.size() - fixed) / 2);
      if (err != "Error: " + message + "\n" + middle + message + "\n") {
        continue;
      }
      if (middle == run_hint) {
        CHECK(UnknownCommandMessage(message, words), "unknown-command report {} for {}",
              Show(message), ShowList(words));
      } else {
        CHECK(ParserMessage(message, words), "root or help failed with {} for {}", Show(message),
              ShowList(words));
      }
      return;
    }
    CHECK(false, "malformed error report {} for {}", Show(err), ShowList(words));
  }
  CHECK(err.ends_with('\n'), "standard error {} does not end its line", Show(err));
  std::string_view message(err.data(), err.size() - 1);
  for (const auto& usage : tree.failure_usage) {
    if (message.starts_with(usage + "\n")) {
      message.remove_prefix(usage.size() + 1);
      break;
    }
  }
  CHECK(ParserMessage(message, words),
        "failure report {} for {} does not end with a parser message", Show(err), ShowList(words));
}

void CheckHandlerCall(const Run& run, const Args& words) {
  const Call& call = *run.call;
  const Command& command = *call.command;
  CHECK(&command != TheTree().help, "the help command's handler ran");
  CHECK(command.exact_args < 0 || static_cast<int>(call.args.size()) == command.exact_args,
        "{} got {} arguments from {}", command.Path(), call.args.size(), ShowList(words));
  CHECK(IsSubsequence(call.args, words), "{} got {} from {}", command.Path(), ShowList(call.args),
        ShowList(words));
  if (!Contains(words, "--")) {
    for (const auto& arg : call.args) {
      CHECK(arg.size() < 2 || arg[0] != '-', "option word {} reached {} as an argument", Show(arg),
            command.Path());
    }
  }
  for (const Command* level = &command; level->parent; level = level->parent) {
    bool typed = Contains(words, level->Name());
    for (const auto& alias : level->aliases) {
      typed = typed || Contains(words, alias);
    }
    CHECK(typed, "{} ran without its name in {}", command.Path(), ShowList(words));
  }
  const std::pair<const char*, const std::string*> values[] = {
      {"mem", &call.options.mem},
      {"mem-enforce", &call.options.mem_enforce},
      {"cpu", &call.options.cpu},
      {"hd", &call.options.hd}};
  for (const auto& [name, value] : values) {
    if (value->empty()) {
      continue;
    }
    bool has_option = std::any_of(command.options.begin(), command.options.end(),
                                  [&](const auto& option) { return option.name == name; });
    CHECK(has_option &&
              (Contains(words, *value) || Contains(words, "--" + std::string(name) + "=" + *value)),
          "{} got --{} {} from {}", command.Path(), name, Show(*value), ShowList(words));
  }
  CHECK(run.out.empty(), "output {} around a handler", Show(run.out));
  if (g_failure) {
    CHECK(run.status == 1, "a failed handler gave status {}", run.status);
    std::string line = *g_failure + "\n";
    std::string expected =
        command.usage_on_failure ? zarn::cli::UsageBlock(command) + "\n" + line : line;
    CHECK(run.err == expected, "{} failed with {} but standard error is {}", command.Path(),
          Show(*g_failure), Show(run.err));
  } else {
    CHECK(run.status == 0 && run.err.empty(), "a successful handler gave status {} and {}",
          run.status, Show(run.err));
  }
}

void CheckRun(const Args& words) {
  const Tree& tree = TheTree();
  Run run = Execute(words);
  CHECK(run.status == 0 || run.status == 1, "status {} for {}", run.status, ShowList(words));
  Run again = Execute(words);
  CHECK(again.status == run.status && again.out == run.out && again.err == run.err &&
            again.call.has_value() == run.call.has_value(),
        "a second run of {} differs", ShowList(words));

  if (run.call) {
    CheckHandlerCall(run, words);
    return;
  }
  if (run.status == 0) {
    if (run.err.empty()) {
      CHECK(tree.help_texts.contains(run.out), "status 0 with output {} for {}", Show(run.out),
            ShowList(words));
    } else {
      CHECK(run.out.empty() && run.err.starts_with("Unknown help topic [") &&
                run.err.ends_with("]\n" + tree.root_usage),
            "status 0 with standard error {} for {}", Show(run.err), ShowList(words));
    }
    return;
  }
  if (run.err.empty()) {
    CHECK(tree.group_help_texts.contains(run.out), "status 1 without a message for {}: {}",
          ShowList(words), Show(run.out));
    return;
  }
  CHECK(run.out.empty(), "output {} with a failure", Show(run.out));
  CheckParserFailure(run.err, words);
}

// A well-formed call: a leaf command by its name or an alias, its options
// (for the commands that have them) as "--name VALUE" or "--name=VALUE", its
// arguments after "--" when one looks like an option. Its handler must get
// exactly these arguments and option values.
//
// `pieces`: the four option values, then the arguments. `pick` chooses the
// command, names or aliases (bit 7) and whether each option is given an
// earlier value that the last one overrides (bit 6); `forms` gives which
// options are given (bits 0-3), in which form (bits 4-7).
void CheckWellFormedCall(uint8_t pick, uint8_t forms, Args pieces) {
  const Tree& tree = TheTree();
  const Command* command = tree.leaves[pick % tree.leaves.size()];
  pieces.resize(std::max<size_t>(pieces.size(), 4));
  Args args(pieces.begin() + 4, pieces.end());
  if (command->exact_args >= 0) {
    args.resize(command->exact_args, "x");
  }
  Args words;
  for (const Command* level = command; level->parent; level = level->parent) {
    bool alias = (pick & 0x80) && !level->aliases.empty();
    words.insert(words.begin(), alias ? level->aliases.front() : level->Name());
  }
  static constexpr const char* kOptions[] = {"mem", "mem-enforce", "cpu", "hd"};
  std::string expected[4];
  for (size_t k = 0; k < 4; ++k) {
    bool known = std::any_of(command->options.begin(), command->options.end(),
                             [&](const auto& option) { return option.name == kOptions[k]; });
    if (!known || !(forms & (1u << k))) {
      continue;
    }
    expected[k] = pieces[k];
    if (pick & 0x40) {
      words.insert(words.end(), {fmt::format("--{}", kOptions[k]), "overridden"});
    }
    if (forms & (16u << k)) {
      words.push_back(fmt::format("--{}={}", kOptions[k], pieces[k]));
    } else {
      words.insert(words.end(), {fmt::format("--{}", kOptions[k]), pieces[k]});
    }
  }
  if (std::any_of(args.begin(), args.end(),
                  [](const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; })) {
    words.push_back("--");
  }
  words.insert(words.end(), args.begin(), args.end());
  Run run = Execute(words);
  CHECK(run.call && run.call->command == command && run.call->args == args,
        "{} did not reach {} with {}: status {}, {}", ShowList(words), command->Path(),
        ShowList(args), run.status, Show(run.err));
  const auto& got = run.call->options;
  CHECK(got.mem == expected[0] && got.mem_enforce == expected[1] && got.cpu == expected[2] &&
            got.hd == expected[3],
        "{} gave the options {} {} {} {}", ShowList(words), Show(got.mem), Show(got.mem_enforce),
        Show(got.cpu), Show(got.hd));
  CHECK(run.status == (g_failure ? 1 : 0), "status {} for {}", run.status, ShowList(words));
}

// Reads Go's %q back: escapes \a \b \f \n \r \t \v \\ \" \xHH \uHHHH
// \UHHHHHHHH; no raw control byte and no bare quote inside.
std::optional<std::string> Unquote(std::string_view quoted, char quote) {
  if (quoted.size() < 2 || quoted.front() != quote || quoted.back() != quote) {
    return std::nullopt;
  }
  quoted = quoted.substr(1, quoted.size() - 2);
  std::string out;
  auto hex = [&](size_t at, size_t digits) -> std::optional<long> {
    if (at + digits > quoted.size()) {
      return std::nullopt;
    }
    long value = 0;
    for (size_t i = at; i < at + digits; ++i) {
      char c = quoted[i];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    return value;
  };
  for (size_t i = 0; i < quoted.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(quoted[i]);
    if (c == static_cast<unsigned char>(quote) || c < 0x20 || c == 0x7F) {
      return std::nullopt;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i == quoted.size()) {
      return std::nullopt;
    }
    static constexpr std::string_view kFrom = "abfnrtv\\\"'", kTo = "\a\b\f\n\r\t\v\\\"'";
    if (size_t k = kFrom.find(quoted[i]); k != std::string_view::npos) {
      out += kTo[k];
      continue;
    }
    size_t digits = quoted[i] == 'x' ? 2 : quoted[i] == 'u' ? 4 : quoted[i] == 'U' ? 8 : 0;
    auto value = digits ? hex(i + 1, digits) : std::nullopt;
    if (!value) {
      return std::nullopt;
    }
    i += digits;
    long r = *value;
    if (digits == 2 || r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    } else if (r < 0x10000) {
      out += {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
              static_cast<char>(0x80 | (r & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | (r >> 18)), static_cast<char>(0x80 | ((r >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((r >> 6) & 0x3F)), static_cast<char>(0x80 | (r & 0x3F))};
    }
  }
  return out;
}

// Go's strconv.CanBackquote.
bool CanBackquote(std::string_view text) {
  while (!text.empty()) {
    auto rune = zarn::fuzz::DecodeUtf8(text);
    text.remove_prefix(rune.length);
    if (rune.code < 0 || rune.code == 0xFEFF) {
      return false;
    }
    if (rune.length == 1 &&
        ((rune.code < ' ' && rune.code != '\t') || rune.code == '`' || rune.code == 0x7F)) {
      return false;
    }
  }
  return true;
}

void CheckQuoting(const Args& words) {
  std::string expected_list = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::string quoted = zarn::cli::Quote(word);
    CHECK(zarn::fuzz::ValidUtf8(quoted), "Quote({}) = {} is no valid UTF-8", Show(word),
          Show(quoted));
    auto back = Unquote(quoted, '"');
    CHECK(back && *back == word, "Quote({}) = {} does not read back", Show(word), Show(quoted));
    if (!word.empty()) {
      // A byte is quoted as the code point of the same value.
      unsigned char c = static_cast<unsigned char>(word[0]);
      std::string letter = zarn::cli::QuoteByte(c);
      std::string utf8 = c < 0x80 ? std::string(1, static_cast<char>(c))
                                  : std::string({static_cast<char>(0xC0 | (c >> 6)),
                                                 static_cast<char>(0x80 | (c & 0x3F))});
      auto letter_back = Unquote(letter, '\'');
      CHECK(zarn::fuzz::ValidUtf8(letter) && letter_back && *letter_back == utf8,
            "QuoteByte({}) = {}", c, Show(letter));
    }
    expected_list += (i ? " " : "") + (CanBackquote(word) ? "`" + word + "`" : quoted);
    if (i > 0 && word.size() <= 64 && words[i - 1].size() <= 64) {
      // As the suggestions use it: on both words in small letters.
      std::string a = word, b = words[i - 1];
      for (auto* s : {&a, &b}) {
        std::transform(s->begin(), s->end(), s->begin(), [](unsigned char ch) {
          return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
        });
      }
      size_t d = zarn::cli::EditDistance(a, b);
      size_t longer = std::max(a.size(), b.size());
      size_t shorter = std::min(a.size(), b.size());
      CHECK(d == zarn::cli::EditDistance(b, a) && d <= longer && d >= longer - shorter &&
                (d == 0) == (a == b),
            "EditDistance({}, {}) = {}", Show(a), Show(b), d);
    }
  }
  expected_list += "]";
  std::string list = zarn::cli::QuoteList(words);
  CHECK(list == expected_list && zarn::fuzz::ValidUtf8(list), "QuoteList({}) = {}", ShowList(words),
        Show(list));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pieces = zarn::fuzz::Split(zarn::fuzz::AsText(data, size), '\0', 25);
  const std::string head = pieces.front();
  const uint8_t flags = head.empty() ? 0 : static_cast<uint8_t>(head[0]);
  Args words(pieces.begin() + 1, pieces.end());
  g_failure.reset();
  if (flags & 1) {
    g_failure = head.size() > 1 ? head.substr(1) : std::string();
  }
  CheckQuoting(words);
  if (flags & 2) {
    CheckWellFormedCall(head.size() > 1 ? static_cast<uint8_t>(head[1]) : 0,
                        head.size() > 2 ? static_cast<uint8_t>(head[2]) : 0, words);
  } else {
    CheckRun(words);
  }
  return 0;
}
