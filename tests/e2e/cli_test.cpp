// The command line as the operator sees it: help texts, usage blocks,
// suggestions and the parser's messages, byte for byte against golden files.
#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

// One row of the tables below. The golden name does double duty: it selects the expected file and,
// with hyphens turned into underscores, becomes the test's name. It must therefore be unique
// within its suite and use only letters, digits and hyphens.
struct CliCase {
  std::string golden;  // tests/golden/cli/<golden>.txt
  // Arguments after the program name, which Transcript writes itself. An empty list means a bare
  // call.
  std::vector<std::string> args;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as CliCase. Without it, a failing case would be described by a dump of the struct's
// bytes.
void PrintTo(const CliCase& c, std::ostream* os) {
  *os << c.golden;
}

// Renders command line, both streams and exit status as one text, so a single comparison covers
// them all. No newline is inserted after either stream: if the output lacks its final one, the
// next marker lands on the same line and the golden file shows it.
std::string Transcript(const std::vector<std::string>& args, const RunOutput& run) {
  std::string text = "$ zarn-lxc";
  for (const auto& arg : args) {
    // Quoting each argument separately keeps the boundaries between them readable in the golden
    // file, which matters for cases such as the one with a quote and a newline inside a word.
    text += " " + ShellQuote(arg);
  }
  return text + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err + "--- status " +
         std::to_string(run.status) + "\n";
}

class CliGolden : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliGolden, MatchesTranscript) {
  Sandbox sandbox;
  // Nothing in these cases may reach a host program.
  for (const char* path : {"/usr/bin/lxc", "/usr/sbin/kamcmd", "/bin/hostname"}) {
    // The scripts must be in place before Run. Exiting with 99 and writing to stderr, rather than
    // succeeding silently, gives a stray call the chance to show up in the transcript.
    sandbox.StandIn(path, "#!/bin/sh\necho \"unexpected call: $0 $*\" >&2\nexit 99\n");
  }
  const auto& c = GetParam();
  auto run = sandbox.Run(c.args);
  ExpectGolden("cli/" + c.golden + ".txt", Transcript(c.args, run));
}

// Builds 33 cases: 3 fixed ones, 20 commands and 10 subcommands. Each needs its own golden file,
// so a new entry here fails to match until that file exists.
std::vector<CliCase> HelpCases() {
  std::vector<CliCase> cases = {
      {"help-root", {}}, {"help-help", {"help", "help"}}, {"help-command", {"help"}}};
  for (const char* command :
       {"backup",  "backups", "check",   "config", "delete", "did",    "drain",
        "httpcfg", "init",    "kamcfg",  "launch", "list",   "move",   "pbxcfg",
        "rename",  "res",     "restore", "start",  "stop",   "version"}) {
    // The std::string conversion is needed because two C strings cannot be joined with +.
    cases.push_back({std::string("help-") + command, {command, "--help"}});
  }
  // Group and subcommand are joined into the name, so {"did", "export"} runs "did export -h"
  // against help-did-export.txt. These use the short flag while the loop above uses the long one,
  // which exercises both spellings.
  const std::pair<const char*, const char*> subcommands[] = {
      {"did", "export"}, {"did", "import"}, {"httpcfg", "gen"}, {"httpcfg", "del"},
      {"kamcfg", "gen"}, {"kamcfg", "del"}, {"pbxcfg", "gen"},  {"pbxcfg", "del"},
      {"res", "cfg"},    {"res", "inf"}};
  for (const auto& [group, sub] : subcommands) {
    cases.push_back({std::string("help-") + group + "-" + sub, {group, sub, "-h"}});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Help, CliGolden, ::testing::ValuesIn(HelpCases()), [](const auto& info) {
  std::string name = info.param.golden;
  // GoogleTest accepts only letters, digits and underscores in parameter names, so
  // "help-did-export" is registered as "help_did_export".
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// Test names need to be unique only within this suite, but golden files share one directory with
// the Help cases, so reusing a name from there would compare two different commands with the same
// file. CliCase is spelled out in each row because Values cannot deduce a type from bare braces.
INSTANTIATE_TEST_SUITE_P(
    Errors, CliGolden,
    ::testing::Values(
        // Selection: names and aliases only, suggestions for top-level words.
        CliCase{"unknown-strat", {"strat", "c1"}}, CliCase{"unknown-stat", {"stat"}},
        CliCase{"unknown-kam", {"kam"}}, CliCase{"unknown-prefix", {"sta", "c1"}},
        CliCase{"unknown-nothing-close", {"xyzzy"}}, CliCase{"unknown-quoted", {"st\"a\nrt"}},
        CliCase{"unknown-empty", {""}},
        // Groups: help on standard output, status 1.
        CliCase{"group-did", {"did"}}, CliCase{"group-did-unknown", {"did", "exprt"}},
        CliCase{"group-res-info", {"res", "info", "c1"}},
        CliCase{"group-option-error", {"did", "--foo"}},
        // Argument counts, with and without the usage block.
        CliCase{"args-start-none", {"start"}}, CliCase{"args-start-two", {"start", "a", "b"}},
        CliCase{"args-kamcfg-gen-one", {"kamcfg", "gen", "c1"}},
        CliCase{"args-httpcfg-gen-alias", {"httpcfg", "genenerate", "c1"}},
        CliCase{"args-pbxcfg-del-none", {"pbxcfg", "delete"}},
        CliCase{"args-init-one", {"init", "img"}},
        // The parser's option messages.
        CliCase{"option-unknown-on-start", {"start", "--mem", "1GB", "c1"}},
        CliCase{"option-unknown-on-root", {"--foo"}},
        CliCase{"option-unknown-on-help", {"help", "--foo"}},
        CliCase{"option-unknown-on-gen", {"kamcfg", "gen", "--foo", "a", "b"}},
        CliCase{"option-shorthand", {"stop", "-x", "c1"}},
        CliCase{"option-shorthand-combined", {"stop", "-hx", "c1"}},
        CliCase{"option-needs-argument", {"init", "img", "c1", "--hd"}},
        CliCase{"option-bad-syntax", {"start", "---x", "c1"}},
        CliCase{"option-bad-syntax-equals", {"start", "--=x", "c1"}},
        CliCase{"option-help-bad-value", {"start", "--help=maybe"}},
        // Help topics.
        CliCase{"topic-unknown", {"help", "strat"}},
        CliCase{"topic-kamcfg-gen", {"help", "kamcfg", "gen"}},
        CliCase{"topic-alias", {"help", "pbxcfg", "genenerate"}},
        CliCase{"start-help-without-argument", {"start", "--help"}},
        // Checks made before anything runs.
        CliCase{"name-rule-start", {"start", "1web"}},
        CliCase{"name-rule-rename-new", {"rename", "web1", "web_2"}},
        CliCase{"name-rule-gen-usage", {"kamcfg", "gen", "1web", "10.0.3.15"}},
        CliCase{"convert-init-no-hd", {"init", "img", "t1"}},
        CliCase{"convert-launch-bad-mem", {"launch", "img", "t1", "--mem", "512", "--hd", "1GB"}},
        CliCase{"convert-res-cfg-bad-hd", {"res", "cfg", "t1", "--hd=15"}},
        CliCase{"convert-res-cfg-bad-cpu", {"res", "cfg", "t1", "--cpu", "50%"}},
        CliCase{"convert-init-tiny-hd", {"init", "img", "t1", "--hd", "5MB"}},
        CliCase{"convert-res-cfg-tiny-mem", {"res", "cfg", "t1", "--mem", "0.5MB"}},
        CliCase{"image-option-init", {"init", "--hd", "1GB", "--", "--force", "t1"}},
        CliCase{"image-option-launch", {"launch", "--hd=1GB", "--", "-x", "t1"}},
        CliCase{"image-empty", {"init", "", "t1", "--hd", "1GB"}},
        CliCase{"res-inf", {"res", "inf", "c1"}}),
    [](const auto& info) {
      std::string name = info.param.golden;
      // Same mapping as for Help: "args-start-none" becomes "args_start_none", while the golden
      // file keeps its hyphens.
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace zarn::testing
