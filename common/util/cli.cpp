/*
 * Turns the words of a command line into a call on one command of a tree, with help, usage and
 * error text written in the style of Go command-line tools. Execute drives it: it adds a help
 * command, walks down the tree by command words, parses the remaining words against the chosen
 * command's options and then prints help or calls the handler. Selection runs before the options
 * are known, so it guesses which words are option values; parsing afterwards uses the real option
 * list. Help text goes to the output stream and failures to the error stream. The quoting helpers
 * make odd bytes in user input visible in messages.
 */
#include "common/util/cli.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace zarn::cli {
namespace {

// Least width of the name column in the list of subcommands; a longer name widens it.
constexpr size_t kMinNamePadding = 11;

// ---------------------------------------------------------------------------
// Quoting

// Decodes one UTF-8 sequence at text[i]; returns the code point and its
// length, or -1 and 1 for a byte that starts no valid sequence.
std::pair<long, size_t> DecodeRune(std::string_view text, size_t i) {
  // The caller must pass i < text.size(). A rejected sequence consumes one byte only, so decoding
  // picks up again at the next byte. Example: C3 A9 gives 0x03 from the first byte, then (0x03 <<
  // 6) | 0x29 = 0xE9 with length 2.
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    return {c, 1};
  }
  size_t length = 0;
  long rune = 0;
  long minimum = 0;
  if ((c & 0xE0) == 0xC0) {
    length = 2, rune = c & 0x1F, minimum = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, rune = c & 0x0F, minimum = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, rune = c & 0x07, minimum = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + length > text.size()) {
    return {-1, 1};
  }
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      return {-1, 1};
    }
    rune = (rune << 6) | (next & 0x3F);
  }
  // The minimum refuses overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and
  // values past U+10FFFF are no code points either.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return {-1, 1};
  }
  return {rune, length};
}

// Printable in the sense of Go's strconv.IsPrint, for the code points that
// matter here: controls, format characters, separators other than the ASCII
// blank, private use and non-characters are not.
bool IsPrintRune(long r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  // 0x80 to 0x9F are control characters, and 0xAD is the soft hyphen, which is normally invisible.
  if (r < 0xA0 || r == 0xAD) {
    return false;
  }
  // The mask 0xFFFE drops the plane and the lowest bit, so the test catches the last two code
  // points of each plane, such as U+FFFF and U+1FFFE. The gap from U+2010 to U+2027 stays
  // printable: dashes, curly quotes and bullets are there.
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0x1680 || r == 0xA0 || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE || (r >= 0xE000 && r <= 0xF8FF) ||
      r >= 0xF0000) {
    return false;
  }
  return true;
}

void AppendEscaped(std::string& out, long rune) {
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < 0x20 || rune == 0x7F) {
    out += fmt::format("\\x{:02x}", rune);
  } else if (rune < 0x10000) {
    out += fmt::format("\\u{:04x}", rune);
  } else {
    out += fmt::format("\\U{:08x}", rune);
  }
}

// Only the quote in use is escaped: a double quote inside single quotes stays as it is. The rune
// must be a decoded one, since a negative value has no encoding; Quote handles undecodable bytes
// before it calls this.
void AppendRune(std::string& out, long rune, char quote) {
  if (rune == quote || rune == '\\') {
    out += '\\';
    out += static_cast<char>(rune);
  } else if (IsPrintRune(rune)) {
    // Re-encode as UTF-8.
    if (rune < 0x80) {
      out += static_cast<char>(rune);
    } else if (rune < 0x800) {
      out += static_cast<char>(0xC0 | (rune >> 6));
      out += static_cast<char>(0x80 | (rune & 0x3F));
    } else if (rune < 0x10000) {
      out += static_cast<char>(0xE0 | (rune >> 12));
      out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (rune & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (rune >> 18));
      out += static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (rune & 0x3F));
    }
  } else {
    AppendEscaped(out, rune);
  }
}

// Tells whether the text can stand between backquotes, where no escape exists: a backquote, an
// undecodable byte or an ASCII control other than tab rules it out. Empty text passes.
bool CanBackquote(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [rune, length] = DecodeRune(text, i);
    i += length;
    if (length > 1) {
      // A byte order mark would be invisible in the output, so it forces the escaped form.
      if (rune == 0xFEFF) {
        return false;
      }
      continue;
    }
    if (rune < 0 || (rune < ' ' && rune != '\t') || rune == '`' || rune == 0x7F) {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of UTF-8 text can be where char is signed.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower;
}

// ---------------------------------------------------------------------------
// Options of the command being run: its own plus the help switch.

struct Flag {
  std::string name;
  // Zero means that the option has no one-letter form.
  char shorthand = 0;
  std::string help;
  bool is_bool = false;
};

std::vector<Flag> FlagsOf(const Command& command) {
  std::vector<Flag> flags;
  for (const auto& option : command.options) {
    // Declared options get no letter, which leaves -h as the only shorthand.
    flags.push_back({option.name, 0, option.help, option.is_switch});
  }
  flags.push_back({"help", 'h', "help for " + command.Name(), true});
  return flags;
}

std::optional<bool> ParseBool(std::string_view value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
    return false;
  }
  return std::nullopt;
}

struct Parsed {
  Args positional;
  OptionValues options;
  // Kept out of `options`, so a handler never sees the help switch among its values.
  bool help = false;
};

// Sets one option; only the help switch can refuse its value.
Status SetFlag(const Flag& flag, const std::string& value, Parsed& parsed) {
  if (flag.is_bool) {
    auto on = ParseBool(value);
    if (!on) {
      const std::string shown = flag.shorthand ? fmt::format("-{}, --{}", flag.shorthand, flag.name)
                                               : fmt::format("--{}", flag.name);
      return failf("invalid argument {} for {} flag: strconv.ParseBool: parsing {}: invalid syntax",
                   Quote(value), Quote(shown), Quote(value));
    }
    if (flag.name == "help") {
      parsed.help = *on;
    } else if (*on) {
      // A switch that is off is absent from the map instead of being stored as "false", and the
      // last use wins: "--x --x=false" leaves x unset.
      parsed.options[flag.name] = "true";
    } else {
      parsed.options.erase(flag.name);
    }
    return {};
  }
  parsed.options[flag.name] = value;
  return {};
}

// Sorts words into options and positional words for the command already chosen; the command words
// themselves must be gone by now. The first bad word ends parsing with an error. Options and
// positional words may be mixed until "--".
Result<Parsed> ParseOptions(const Command& command, const Args& words) {
  const auto flags = FlagsOf(command);
  auto by_name = [&](std::string_view name) -> const Flag* {
    for (const auto& flag : flags) {
      if (flag.name == name) {
        return &flag;
      }
    }
    return nullptr;
  };
  Parsed parsed;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" and an empty word count as positional.
    if (word.size() < 2 || word[0] != '-') {
      parsed.positional.push_back(word);
      continue;
    }
    if (word[1] == '-') {
      if (word.size() == 2) {  // "--" ends the options
        parsed.positional.insert(parsed.positional.end(), words.begin() + i + 1, words.end());
        break;
      }
      std::string_view body = std::string_view(word).substr(2);
      // The word has at least three characters here, so body[0] exists. This refuses "---x" and
      // "--=x".
      if (body[0] == '-' || body[0] == '=') {
        return failf("bad flag syntax: {}", word);
      }
      // Only the first "=" splits: "--a=b=c" sets a to "b=c", and "--a=" sets it to the empty
      // string.
      size_t equals = body.find('=');
      std::string name(body.substr(0, equals));
      const Flag* flag = by_name(name);
      if (!flag) {
        return failf("unknown flag: --{}", name);
      }
      std::string value;
      if (equals != std::string_view::npos) {
        value = body.substr(equals + 1);
      } else if (flag->is_bool) {
        value = "true";
      } else if (i + 1 < words.size()) {
        // The next word is taken whatever it looks like, even "--" or one that starts with a dash.
        value = words[++i];
      } else {
        return failf("flag needs an argument: {}", word);
      }
      TRY(SetFlag(*flag, value, parsed));
      continue;
    }
    // One or more shorthand letters.
    std::string_view letters = std::string_view(word).substr(1);
    while (!letters.empty()) {
      unsigned char c = static_cast<unsigned char>(letters[0]);
      const Flag* flag = nullptr;
      for (const auto& candidate : flags) {
        if (candidate.shorthand && static_cast<unsigned char>(candidate.shorthand) == c) {
          flag = &candidate;
        }
      }
      if (!flag) {
        return failf("unknown shorthand flag: {} in {}", QuoteByte(c), word);
      }
      std::string value;
      // For "-h=false" the value is "false" and the word is used up. "-h=" is too short for this
      // branch: h is switched on, and the loop then reports "=" as an unknown shorthand.
      if (letters.size() > 2 && letters[1] == '=') {
        value = letters.substr(2);
        letters = {};
      } else if (flag->is_bool) {
        value = "true";
        letters.remove_prefix(1);
      } else if (letters.size() > 1) {
        value = letters.substr(1);
        letters = {};
      } else if (i + 1 < words.size()) {
        value = words[++i];
        letters = {};
      } else {
        return failf("flag needs an argument: {} in {}", QuoteByte(c), word);
      }
      TRY(SetFlag(*flag, value, parsed));
    }
  }
  return parsed;
}

// ---------------------------------------------------------------------------
// Selection

// The words that are neither options nor (as far as selection can tell)
// option values. Every option word without "=" is taken to carry a value in
// the next word, except the help switch of a command that has one.
bool TakesValue(std::string_view word) {
  // With "=" the value is in the same word, so the next one is free: "--s=true list" leaves "list"
  // visible to selection, while "--s list" hides it even if s is a switch.
  if (word.find('=') != std::string_view::npos) {
    return false;
  }
  return word.starts_with("--") || (word.size() == 2 && word[0] == '-');
}

// The command words among `words`: option words (and the values they carry)
// left out, and so are empty words unless `keep_empty`, since an empty word
// names no command but is still a positional word.
Args StripOptions(const Args& words, bool keep_empty = false) {
  Args commands;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Words after "--" never name a command.
    if (word == "--") {
      break;
    }
    if (word.starts_with('-') && TakesValue(word)) {
      ++i;
      continue;
    }
    if ((keep_empty || !word.empty()) && !word.starts_with('-')) {
      commands.push_back(word);
    }
  }
  return commands;
}

// Removes one occurrence of the target and keeps the options in place. It must skip words by the
// same rules as StripOptions, so that the word removed is the one StripOptions found: in "--name
// list list" the first "list" is an option's value and the second one goes.
Args WithoutFirst(const Args& words, const std::string& target) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") {
      break;
    }
    if (word.starts_with('-') && TakesValue(word)) {
      ++i;
      continue;
    }
    if (!word.starts_with('-') && word == target) {
      Args rest(words.begin(), words.begin() + i);
      rest.insert(rest.end(), words.begin() + i + 1, words.end());
      return rest;
    }
  }
  return words;
}

struct Selection {
  // Points into the tree passed to Select, which must outlive the selection; `rest` is a copy.
  Command* command;
  Args rest;
};

// Goes down one level for each command word that names a child and stops at the first that does
// not. Each step removes one word, so the loop ends. Options given before a command word stay in
// `rest` and are parsed by the command finally chosen.
Selection Select(Command& root, const Args& words) {
  Command* current = &root;
  Args rest = words;
  for (;;) {
    Args commands = StripOptions(rest);
    if (commands.empty()) {
      return {current, rest};
    }
    Command* next = current->Find(commands[0]);
    if (!next) {
      return {current, rest};
    }
    rest = WithoutFirst(rest, commands[0]);
    current = next;
  }
}

std::string Suggestions(const Command& root, const std::string& word) {
  std::string block;
  std::string typed = Lower(word);
  for (const auto& child : root.children) {
    if (child->Name() == "help" || child->hidden) {
      continue;  // the help command is never proposed
    }
    std::string name = Lower(child->Name());
    // Two edits or a matching prefix are close enough: "lanch" is one edit from "launch", and "mo"
    // begins "move". An empty word is a prefix of every name, so it brings up each visible
    // command.
    if (EditDistance(typed, name) <= 2 || name.starts_with(typed)) {
      block += fmt::format("\t{}\n", child->Name());
    }
  }
  return block.empty() ? "" : "\n\nDid you mean this?\n" + block;
}

// ---------------------------------------------------------------------------
// Help rendering

std::string TrimRight(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.pop_back();
  }
  return text;
}

std::string FlagUsages(const Command& command) {
  auto flags = FlagsOf(command);
  if (command.sort_options) {
    // A stable sort on names puts the help switch in its alphabetical place; without sorting it
    // comes last.
    std::stable_sort(flags.begin(), flags.end(),
                     [](const Flag& a, const Flag& b) { return a.name < b.name; });
  }
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const auto& flag : flags) {
    std::string head = flag.shorthand ? fmt::format("  -{}, --{}", flag.shorthand, flag.name)
                                      : fmt::format("      --{}", flag.name);
    if (!flag.is_bool) {
      head += " string";
    }
    width = std::max(width, head.size());
    lines.emplace_back(head, flag.help);
  }
  std::string text;
  for (const auto& [head, help] : lines) {
    // Pads each head to the widest plus three blanks. With "  -h, --help" (12) beside "
    // --file string" (19), the first gets 10 blanks and both help texts start at column 22,
    // counted from zero.
    text += head + std::string(width - head.size() + 3, ' ') + help + "\n";
  }
  return text;
}

bool HasSubcommands(const Command& command) {
  return !command.children.empty();
}

std::string UseLine(const Command& command) {
  std::string line = command.parent ? command.parent->Path() + " " + command.use : command.use;
  if (line.find("[flags]") == std::string::npos) {
    line += " [flags]";  // every command has at least the help switch
  }
  return line;
}

// The help command that Execute adds.
Status NoHandler(const Args&, const OptionValues&) {
  // Does nothing because Execute answers the help command itself. A handler must still be set:
  // Execute shows a command without one its own help before it gets as far as resolving a topic.
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto [rune, length] = DecodeRune(text, i);
    // The byte is written as hex, so text that is not valid UTF-8 still shows exactly what was
    // typed.
    if (rune < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else {
      AppendRune(out, rune, '"');
    }
    i += length;
  }
  return out + "\"";
}

std::string QuoteByte(unsigned char c) {
  std::string out = "'";
  AppendRune(out, c, '\'');
  return out + "'";
}

std::string QuoteList(const Args& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) {
      out += ' ';
    }
    out += CanBackquote(words[i]) ? "`" + words[i] + "`" : Quote(words[i]);
  }
  return out + "]";
}

// Levenshtein distance in a single row: before pass i, row[j] is the distance from the first i-1
// characters of a to the first j of b. Case counts, so Suggestions lowers both words first.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three choices are deleting, inserting and replacing. `diagonal` keeps the previous
      // row's value at j-1, which row[j - 1] no longer holds. For "ab" against "b" the row goes
      // from 0 1 to 1 1 to 2 1, so the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

Command& Command::Add(Command child) {
  // Each child has its own heap allocation, so the returned reference stays valid when more
  // children are added. The children hold this command's address, so moving it later by other
  // means than Add would leave them pointing at the old place.
  children.push_back(std::make_unique<Command>(std::move(child)));
  Command& added = *children.back();
  added.parent = this;
  // A command given with subcommands of its own has just moved: they point
  // back at it (theirs are on the heap and stay where they are).
  for (auto& grandchild : added.children) {
    grandchild->parent = &added;
  }
  return added;
}

std::string OptionValue(const OptionValues& options, std::string_view name) {
  auto it = options.find(name);
  // An option that was not given and one given as empty look the same to the caller.
  return it == options.end() ? std::string() : it->second;
}

std::string Command::Name() const {
  // Without a blank, find gives npos and the whole of `use` is the name.
  return use.substr(0, use.find(' '));
}

std::string Command::Path() const {
  return parent ? parent->Path() + " " + Name() : Name();
}

Command* Command::Find(const std::string& word) const {
  for (const auto& child : children) {
    // The match is exact in case, by name or alias; the child added first wins.
    if (child->Name() == word ||
        std::find(child->aliases.begin(), child->aliases.end(), word) != child->aliases.end()) {
      return child.get();
    }
  }
  return nullptr;
}

void EnsureHelpCommand(Command& root) {
  for (const auto& child : root.children) {
    // Makes repeated calls harmless, and a help command the program added itself is kept.
    if (child->Name() == "help") {
      return;
    }
  }
  root.Add({.use = "help [command]",
            .short_help = "Help about any command",
            .run = NoHandler,
            .usage_on_failure = true,
            .error_line = true});
}

std::string UsageBlock(const Command& command) {
  std::string text = "Usage:";
  if (command.run || command.group) {
    text += "\n  " + UseLine(command);
  }
  if (HasSubcommands(command)) {
    text += "\n  " + command.Path() + " [command]";
  }
  if (!command.aliases.empty()) {
    text += "\n\nAliases:\n  " + command.Name();
    for (const auto& alias : command.aliases) {
      text += ", " + alias;
    }
  }
  if (HasSubcommands(command)) {
    std::vector<const Command*> sorted;
    size_t width = kMinNamePadding;
    for (const auto& child : command.children) {
      if (child->hidden) {
        // Hidden commands are left out of the list and of its width, but Find still selects them.
        continue;
      }
      sorted.push_back(child.get());
      width = std::max(width, child->Name().size());
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    text += "\n\nAvailable Commands:";
    for (const Command* child : sorted) {
      text += fmt::format("\n  {:<{}} {}", child->Name(), width, child->short_help);
    }
  }
  // The trimming removes the last line's newline, so that the parts after it can set their own
  // spacing.
  text += "\n\nFlags:\n" + TrimRight(FlagUsages(command));
  if (HasSubcommands(command)) {
    text += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                        command.Path());
  }
  return text + "\n";
}

std::string HelpText(const Command& command) {
  return TrimRight(command.long_help.empty() ? command.short_help : command.long_help) + "\n\n" +
         UsageBlock(command);
}

// Returns the exit status: 0 for success and for requested help, kGroupExit for a bare group, 1
// for usage errors, else what the handler's error carries.
int Execute(Command& root, const Args& words, std::ostream& out, std::ostream& err) {
  EnsureHelpCommand(root);
  auto report = [&](const std::string& message) {
    err << message << "\n";
    return 1;
  };

  auto [command, rest] = Select(root, words);
  if (!command->parent) {
    // Words left over at the root are an unknown command. Empty ones count here, so that an empty
    // argument is reported instead of silently showing the root's help.
    Args commands = StripOptions(rest, /*keep_empty=*/true);
    if (!commands.empty()) {
      std::string message = fmt::format("unknown command {} for {}{}", Quote(commands[0]),
                                        Quote(root.Name()), Suggestions(root, commands[0]));
      err << "Error: " << message << "\n";
      err << "Run '" << root.Path() << " --help' for usage.\n";
      return report(message);
    }
  }

  auto fail_with = [&](const std::string& message) {
    if (command->error_line) {
      err << "Error: " << message << "\n";
    }
    if (command->usage_on_failure) {
      err << UsageBlock(*command) << "\n";
    }
    return report(message);
  };

  auto parsed = ParseOptions(*command, rest);
  if (!parsed) {
    return fail_with(parsed.error().message);
  }
  // Checked before the argument count, so help works without the command's arguments, and before
  // the group case, so a group asked with --help exits with 0 instead of kGroupExit.
  if (parsed->help || (!command->run && !command->group)) {
    out << HelpText(*command);
    return 0;
  }
  if (command->group) {
    out << HelpText(*command);
    return kGroupExit;
  }
  const Args& args = parsed->positional;
  // A negative exact_args accepts any number of arguments.
  if (command->exact_args >= 0 && static_cast<int>(args.size()) != command->exact_args) {
    return fail_with(
        fmt::format("accepts {} arg(s), received {}", command->exact_args, args.size()));
  }
  if (command->parent == &root && command->Name() == "help") {
    // The help command resolves its words like a command line.
    auto [topic, topic_rest] = Select(root, args);
    // Leftover words matter only when nothing matched: "help move x" shows the help of "move", and
    // a bare "help" shows the root's. An unknown topic still exits with 0.
    if (!topic->parent && !StripOptions(topic_rest).empty()) {
      err << "Unknown help topic " << QuoteList(args) << "\n" << UsageBlock(root);
    } else {
      out << HelpText(*topic);
    }
    return 0;
  }
  auto status = command->run(args, parsed->options);
  if (!status) {
    // A status other than 1 is the handler's own: its message is printed as it stands, without the
    // error line or usage, and an empty message prints nothing. Status 1 is treated like a usage
    // error.
    if (status.error().exit_status != 1) {
      if (!status.error().message.empty()) {
        err << status.error().message << "\n";
      }
      return status.error().exit_status;
    }
    return fail_with(status.error().message);
  }
  return 0;
}

}  // namespace zarn::cli
