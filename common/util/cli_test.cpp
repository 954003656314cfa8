/*
 * Checks the quoting, the edit distance and the whole path of a command line through Execute,
 * comparing exit status, output and error text. The tree tests share a fixture whose handlers
 * record what they were given, with a marker value showing that no handler ran. The expected texts
 * are mostly exact, so a change in spacing, wording or order of the messages fails here.
 */
#include "common/util/cli.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarn::cli {
namespace {

TEST(Quote, GoStyleEscapes) {
  // Inputs are std::string because one holds a NUL byte: it is built with its length, 3, as the
  // literal alone would end at the NUL.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"strat", R"("strat")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // printable UTF-8 stays
      {"\xC3", R"("\xc3")"},               // a broken sequence does not
      {"\xC2\x85", R"("\u0085")"},         // neither does a C1 control
      {"'", R"("'")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << c.in;
  }
}

TEST(Quote, SingleBytesAndLists) {
  EXPECT_EQ(QuoteByte('x'), "'x'");
  EXPECT_EQ(QuoteByte('\''), R"('\'')");
  EXPECT_EQ(QuoteByte('\n'), R"('\n')");
  // The result is two bytes of UTF-8, where Quote would show a lone 0xE9 as \xe9.
  EXPECT_EQ(QuoteByte(0xE9), "'\xC3\xA9'");  // the byte read as a code point
  EXPECT_EQ(QuoteList({}), "[]");
  EXPECT_EQ(QuoteList({"strat", "c1"}), "[`strat` `c1`]");
  // Only the words that cannot stand between backquotes change form; the tab may stay, and goes
  // out raw.
  EXPECT_EQ(QuoteList({"a`b", "x\ny", "tab\there"}), "[\"a`b\" \"x\\ny\" `tab\there`]");
}

TEST(EditDistance, Bytes) {
  // Two swapped letters count as two replacements, which is still within the limit for a
  // suggestion.
  EXPECT_EQ(EditDistance("strat", "start"), 2u);
  EXPECT_EQ(EditDistance("stat", "stop"), 2u);
  // With one side empty, the distance is the length of the other.
  EXPECT_EQ(EditDistance("", "abc"), 3u);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
}

// A small tree that shows the parser's rules without the tool's commands.
class TreeTest : public ::testing::Test {
 protected:
  TreeTest()
      : root{.use = "tool", .short_help = "A tool", .usage_on_failure = true, .error_line = true} {
    // The reference stays good when more commands are added to root, so the options can be set
    // through it afterwards.
    auto& leaf = root.Add({.use = "leaf <x>",
                           .aliases = {"lf"},
                           .short_help = "A leaf",
                           .exact_args = 1,
                           .run = [this](const Args& args, const OptionValues& options) -> Status {
                             seen = args;
                             value = OptionValue(options, "opt");
                             if (args[0] == "bad") {
                               return fail("it failed\nsecond line");
                             }
                             // Words starting with "two" end with status 2, and what follows those
                             // three letters is the message: "two" gives an empty one, "two: left
                             // over" gives ": left over".
                             if (args[0].starts_with("two")) {
                               return std::unexpected(Error{args[0].substr(3), 2});
                             }
                             return {};
                           }});
    // Neither leaf nor its options ask for an error line or a usage block, so its failures print
    // the bare message and tests can compare err exactly.
    leaf.options = {{"opt", "An option"}};
    auto& group = root.Add({.use = "grp", .short_help = "A group", .group = true});
    group.Add({.use = "sub",
               .short_help = "Sub",
               .run = [this](const Args& args, const OptionValues&) -> Status {
                 seen = args;
                 return {};
               }});
  }

  // Clears both streams and sets the marker, so each call is judged alone. It leaves value as it
  // was.
  int Run(const Args& words) {
    out.str("");
    err.str("");
    seen = {{"<not called>"}};
    return Execute(root, words, out, err);
  }

  Command root;
  std::string value;
  Args seen;
  std::ostringstream out, err;
};

TEST_F(TreeTest, OptionsAnywhereAfterTheCommandWords) {
  // Covers both ways to give a value, the alias, a repeated option where the last counts, "--"
  // before a word that looks like an option, a lone "-", an empty value, and a value that itself
  // starts with a dash.
  struct Case {
    Args words;
    Args positional;
    std::string value;
  } cases[] = {
      {{"leaf", "--opt", "v", "a"}, {"a"}, "v"},
      {{"leaf", "a", "--opt=v"}, {"a"}, "v"},
      {{"lf", "a", "--opt", "1", "--opt", "2"}, {"a"}, "2"},
      {{"leaf", "--", "--opt"}, {"--opt"}, ""},
      {{"leaf", "-"}, {"-"}, ""},
      {{"leaf", "--opt=", "a"}, {"a"}, ""},
      {{"leaf", "--opt", "-x", "a"}, {"a"}, "-x"},
  };
  for (const auto& c : cases) {
    // Without this, a run that did not reach the handler could pass with the value of the case
    // before.
    value.clear();
    EXPECT_EQ(Run(c.words), 0) << err.str();
    EXPECT_EQ(seen, c.positional);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(TreeTest, OptionErrors) {
  // In "-hx" the h is valid, but the unknown x after it fails the whole line, so no help is shown.
  struct Case {
    Args words;
    std::string message;
  } cases[] = {
      {{"leaf", "a", "--nope"}, "unknown flag: --nope"},
      {{"leaf", "a", "--nope=1"}, "unknown flag: --nope"},
      {{"leaf", "a", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"leaf", "a", "-hx"}, "unknown shorthand flag: 'x' in -hx"},
      {{"leaf", "a", "--opt"}, "flag needs an argument: --opt"},
      {{"leaf", "a", "---opt"}, "bad flag syntax: ---opt"},
      {{"leaf", "a", "--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.words), 1);
    EXPECT_EQ(err.str(), c.message + "\n");
    // The marker is still there: an option error stops the run before the handler.
    EXPECT_EQ(seen, Args{"<not called>"});
  }
}

TEST_F(TreeTest, HelpSwitchSkipsArgumentRuleAndHandler) {
  // leaf demands one argument, yet help succeeds with none.
  EXPECT_EQ(Run({"leaf", "--help"}), 0);
  // The help column is set by "--opt string", the widest entry, and the list is sorted by name, so
  // help comes before opt.
  EXPECT_EQ(out.str(),
            "A leaf\n\nUsage:\n  tool leaf <x> [flags]\n\nAliases:\n  leaf, lf\n\nFlags:\n"
            "  -h, --help         help for leaf\n      --opt string   An option\n");
  EXPECT_EQ(seen, Args{"<not called>"});
  // The switch can be turned off again, and then the command runs as usual.
  EXPECT_EQ(Run({"leaf", "a", "--help=false"}), 0);
  EXPECT_EQ(seen, Args{"a"});
}

TEST_F(TreeTest, HandlerErrorIsTheLastLineOnly) {
  EXPECT_EQ(Run({"leaf", "bad"}), 1);
  EXPECT_EQ(out.str(), "");
  // A message of several lines is written as it is, with one newline added.
  EXPECT_EQ(err.str(), "it failed\nsecond line\n");
}

// A handler that reported its outcome itself ends the run with its own
// status: no usage block, no error line, only its message when it has one.
TEST_F(TreeTest, HandlerMayEndWithAnotherStatus) {
  EXPECT_EQ(Run({"leaf", "two"}), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(Run({"leaf", "two: left over"}), 2);
  EXPECT_EQ(err.str(), ": left over\n");
}

TEST_F(TreeTest, GroupShowsHelpAndEndsWithStatusOne) {
  // "whatever" names no child, so grp stays selected and shows its help on out. The status is 1
  // although nothing is written to err.
  EXPECT_EQ(Run({"grp", "whatever"}), 1);
  EXPECT_EQ(err.str(), "");
  EXPECT_NE(out.str().find("Available Commands:\n  sub         Sub\n"), std::string::npos);
  // sub sets no exact_args, so any number of words is accepted.
  EXPECT_EQ(Run({"grp", "sub", "x", "y"}), 0);
  EXPECT_EQ(seen, (Args{"x", "y"}));
}

TEST_F(TreeTest, NoPrefixSelectionButSuggestions) {
  EXPECT_EQ(Run({"lea", "a"}), 1);
  // The message appears twice, first after "Error: " and again as the last thing written. The
  // suggestion block ends with its own newline, hence the blank line after each.
  EXPECT_EQ(err.str(),
            "Error: unknown command \"lea\" for \"tool\"\n\nDid you mean this?\n\tleaf\n\n"
            "Run 'tool --help' for usage.\n"
            "unknown command \"lea\" for \"tool\"\n\nDid you mean this?\n\tleaf\n\n");
  // Aliases and the help command are never proposed; nothing close: no block.
  EXPECT_EQ(Run({"zzzzzz"}), 1);
  EXPECT_EQ(err.str().find("Did you mean"), std::string::npos);
  // "hel" is one edit away from "help" and also its prefix, so only the explicit exception keeps
  // it out.
  EXPECT_EQ(Run({"hel"}), 1);
  EXPECT_EQ(err.str().find("\thelp"), std::string::npos);
}

TEST_F(TreeTest, NamesMatchWithRegardToCase) {
  // Names are compared as typed, so LEAF is not found; only the suggestions ignore case.
  EXPECT_EQ(Run({"LEAF", "a"}), 1);
  EXPECT_NE(err.str().find("Did you mean this?\n\tleaf\n"), std::string::npos);
}

TEST_F(TreeTest, HelpCommandResolvesWords) {
  EXPECT_EQ(Run({"help", "grp", "sub"}), 0);
  EXPECT_TRUE(out.str().starts_with("Sub\n\nUsage:\n  tool grp sub [flags]\n"));
  // An unknown topic still ends with status 0; the difference is that the text goes to err and out
  // stays empty.
  EXPECT_EQ(Run({"help", "nothing", "x"}), 0);
  EXPECT_TRUE(
      err.str().starts_with("Unknown help topic [`nothing` `x`]\nUsage:\n  tool [command]\n"));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace zarn::cli

namespace zarn::cli {
namespace {

// A switch takes no value word: the word after it stays positional; it is
// "true" when on and absent when off, and its help shows no value type.
TEST(SwitchTest, OnOffAndItsHelp) {
  // This root sets neither failure option and is built here because the handler records the whole
  // option map, so a test can tell an absent switch from one set to "false".
  Command root{.use = "tool", .short_help = "A tool"};
  OptionValues seen_options;
  Args seen_args;
  root.Add({.use = "fix [<x> ...]",
            .short_help = "Fixes",
            .run = [&](const Args& args, const OptionValues& options) -> Status {
              seen_args = args;
              seen_options = options;
              return {};
            },
            .options = {{"fix", "Repair", true}, {"format", "A format"}}});
  std::ostringstream out, err;
  // In the first case the word after --fix looks like its value during selection, but the parser
  // gives it back as positional. "--fix=1" is stored as "true", so handlers see one spelling for
  // on.
  struct Case {
    Args words;
    Args args;
    OptionValues options;
  } cases[] = {
      {{"fix", "--fix", "a"}, {"a"}, {{"fix", "true"}}},
      {{"fix", "a", "--fix=false"}, {"a"}, {}},
      {{"fix", "--fix=1", "--format", "json"}, {}, {{"fix", "true"}, {"format", "json"}}},
      {{"fix", "a", "b"}, {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Execute(root, c.words, out, err), 0) << err.str();
    EXPECT_EQ(seen_args, c.args);
    EXPECT_EQ(seen_options, c.options);
  }
  err.str("");
  EXPECT_EQ(Execute(root, {"fix", "--fix=maybe"}, out, err), 1);
  // The value is quoted twice, as in Go: once for the flag and once in the parse error.
  EXPECT_EQ(err.str(),
            "invalid argument \"maybe\" for \"--fix\" flag: strconv.ParseBool: parsing "
            "\"maybe\": invalid syntax\n");
  out.str("");
  EXPECT_EQ(Execute(root, {"fix", "-h"}, out, err), 0);
  // Both help texts start in the same column: the entry for --format with its "string" is 21
  // characters wide and is followed by 3 blanks, the one for --fix is 11 wide and gets 13.
  EXPECT_THAT(out.str(), ::testing::HasSubstr("\n      --fix             Repair\n"));
  EXPECT_THAT(out.str(), ::testing::HasSubstr("\n      --format string   A format\n"));
}

}  // namespace
}  // namespace zarn::cli
