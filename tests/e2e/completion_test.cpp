// The shell completions as an operator's shell runs them, from the files the
// build renders: bash's through its completion variables, zsh's typed into
// an interactive zsh (tests/support/zsh_complete.zsh). Container names come
// from stand-in LXD clients on PATH and the settings file of the sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

enum class Shell { kBash, kZsh };

std::string ShellName(Shell shell) {
  return shell == Shell::kBash ? "bash" : "zsh";
}

void PrintTo(Shell shell, std::ostream* os) {
  *os << ShellName(shell);
}

// What the stand-in clients list; each fails on any other call.
constexpr const char* kLxcNames = "c1\nweb2\n";
constexpr const char* kIncusNames = "i1\n";
// The one file in the directory the shell completes in.
constexpr const char* kFile = "notes.txt";

std::string Client(const std::string& names) {
  return "#!/bin/sh\n[ \"$*\" = 'list -c n --format csv' ] || exit 1\nprintf '" + names + "'\n";
}

class Completion {
 public:
  Completion() {
    const std::string clients = sandbox_.dir() + "/clients";
    Spit(clients + "/lxc", Client(kLxcNames));
    Spit(clients + "/incus", Client(kIncusNames));
    // A value the completion must not run.
    Spit(clients + "/evil", "#!/bin/sh\necho evil-ran\n");
    for (const char* name : {"lxc", "incus", "evil"}) {
      std::filesystem::permissions(clients + "/" + name, std::filesystem::perms(0755));
    }
    sandbox_.Env("PATH", clients + ":/usr/sbin:/usr/bin:/sbin:/bin");
    settings_ = sandbox_.Overlay("/etc/zarn-lxc");
    Spit(sandbox_.dir() + "/cwd/" + kFile, "");
  }

  // The settings file's text; none is written otherwise.
  void Settings(const std::string& text) { Spit(settings_ + "/zarn-lxc.conf", text); }
  // Whether /usr/bin/lxc is installed, as the runs see it. Present, it is the
  // lxc stand-in too, so no run reaches the host's LXD.
  bool LxcInstalled(bool installed) {
    if (!installed) {
      sandbox_.Hide("/usr/bin/lxc");
    } else if (std::filesystem::exists("/usr/bin/lxc")) {
      sandbox_.StandIn("/usr/bin/lxc", Client(kLxcNames));
    } else {
      return false;
    }
    return true;
  }

  // What `shell` offers for "zarn-lxc WORDS" (the last word is the one being
  // completed), sorted: "WORD" or, where zsh shows one, "WORD\tDESCRIPTION".
  std::vector<std::string> Offers(Shell shell, const std::vector<std::string>& words) const {
    const std::string dir = ZARN_COMPLETION_DIR;
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
                                     sandbox_.dir() + "/cwd"};
    if (shell == Shell::kBash) {
      argv.insert(argv.end(), {"bash", "-c",
                               "source \"$0\"\n"
                               "COMP_WORDS=(zarn-lxc \"$@\"); COMP_CWORD=$#\n"
                               "_zarn_lxc; printf '%s\\n' \"${COMPREPLY[@]}\"",
                               dir + "/zarn-lxc"});
    } else {
      argv.insert(
          argv.end(),
          {"zsh", "-f", std::string(ZARN_SOURCE_DIR) + "/tests/support/zsh_complete.zsh", dir});
    }
    argv.insert(argv.end(), words.begin(), words.end());
    auto run = sandbox_.Exec(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> offers;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) {
        offers.push_back(line);
      }
    }
    std::sort(offers.begin(), offers.end());
    return offers;
  }

 private:
  Sandbox sandbox_;
  std::string settings_;
};

// bash shows no descriptions: the words alone.
std::vector<std::string> WordsOnly(std::vector<std::string> offers) {
  for (auto& offer : offers) {
    offer = offer.substr(0, offer.find('\t'));
  }
  return offers;
}

struct TreeCase {
  std::string name;
  std::vector<std::string> words;
  std::vector<std::string> offers;  // sorted; zsh's, with descriptions
  // Nothing of the tool's own here: bash leaves it to its file completion
  // (COMPREPLY empty), zsh offers the directory's files.
  bool files = false;
};

void PrintTo(const TreeCase& c, std::ostream* os) {
  *os << c.name;
}

class CompletionTree : public ::testing::TestWithParam<std::tuple<Shell, TreeCase>> {};

TEST_P(CompletionTree, Offers) {
  const auto& [shell, c] = GetParam();
  Completion completion;
  ASSERT_TRUE(completion.LxcInstalled(true)) << "needs /usr/bin/lxc to stand in for";
  std::vector<std::string> expected = c.offers;
  if (c.files && shell == Shell::kZsh) {
    expected = {kFile};
  }
  if (shell == Shell::kBash) {
    expected = WordsOnly(expected);
  }
  EXPECT_EQ(completion.Offers(shell, c.words), expected);
}

const std::vector<std::string> kContainers = {"c1", "web2"};

std::vector<TreeCase> TreeCases() {
  return {
      // Subcommands by prefix, with their short help.
      {"top_prefix", {"kam"}, {"kamcfg\tCreate/delete Kamailio configuration."}},
      {"top_prefix_several",
       {"re"},
       {"rename\tRename container and change the related configuration accordingly.",
        "res\tContainer PBX resources allocation configuration.",
        "restore\tBring a tenant back from a backup file and check it"}},
      {"group",
       {"res", ""},
       {"cfg\tConfigure container resources limitation.",
        "inf\tShow current container resources limitations."}},
      {"help_topic",
       {"help", "li"},
       {"list\tList the tenants: containers, limits, routing, site and status"}},
      // Aliases select their command, at the top and within a group.
      {"alias_top", {"del", ""}, kContainers},
      {"alias_nested", {"pbxcfg", "delete", ""}, kContainers},
      {"alias_nested_second_position", {"kamcfg", "genenerate", "c1", ""}, {}, true},
      // Flags with their help, where the cursor word begins with "-".
      {"flags",
       {"res", "cfg", "c1", "--"},
       {"--cpu\tMaximum of allowed CPUs for container. For example: 0.5, 1, 10.4",
        "--hd\tHard disk quota in GiB. For example: 15GiB, 3.5GiB", "--help\thelp for cfg",
        "--mem\tMemory limit for container: 512MiB, 1GiB",
        "--mem-enforce\tMemory limit enforce mode: {hard, soft}"}},
      {"flag_prefix",
       {"res", "cfg", "--mem-"},
       {"--mem-enforce\tMemory limit enforce mode: {hard, soft}"}},
      {"flags_root", {"-"}, {"--help\thelp for zarn-lxc"}},
      // A flag's value is no position, and is not completed as one.
      {"after_flag_value", {"res", "cfg", "--mem", "1GB", ""}, kContainers},
      {"after_flag_value_joined", {"res", "cfg", "--mem=1GB", ""}, kContainers},
      {"after_flag_value_before_image", {"launch", "--mem", "1GB", "img", ""}, kContainers},
      {"flag_value", {"res", "cfg", "--mem", ""}, {}, true},
      {"flag_value_after_positions", {"check", "c1", "--format", ""}, {}, true},
      {"after_switch", {"check", "--fix", ""}, kContainers},
      {"after_double_dash", {"start", "--", ""}, kContainers},
      // Positions: containers where the usage names one, else files.
      {"nested_container", {"res", "cfg", ""}, kContainers},
      {"nested_past_container", {"res", "cfg", "c1", ""}, {}, true},
      {"nested_file", {"did", "import", ""}, {}, true},
      {"nested_prefix",
       {"did", "im"},
       {"import\tImport the DID routing information from a CSV file. If a file is not configured "
        "then stdin is used."}},
      {"container_prefix", {"stop", "w"}, {"web2"}},
      {"any_containers", {"check", "c1", ""}, kContainers},
      {"second_position", {"launch", "img", ""}, kContainers},
      {"first_position_image", {"launch", ""}, {}, true},
      {"new_name", {"rename", "c1", ""}, {}, true},
      {"unknown_command", {"strat", ""}, {}, true},
  };
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionTree,
                         ::testing::Combine(::testing::Values(Shell::kBash, Shell::kZsh),
                                            ::testing::ValuesIn(TreeCases())),
                         [](const auto& info) {
                           return ShellName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Which client the completion asks for container names: the settings file's
// lxd_client, else lxc where it is installed, else incus.
struct ClientCase {
  std::string name;
  std::optional<std::string> settings;  // the file's text; nullopt: no file
  bool lxc_installed;
  std::vector<std::string> names;
};

void PrintTo(const ClientCase& c, std::ostream* os) {
  *os << c.name;
}

class CompletionClient : public ::testing::TestWithParam<std::tuple<Shell, ClientCase>> {};

TEST_P(CompletionClient, AsksTheConfiguredClient) {
  const auto& [shell, c] = GetParam();
  Completion completion;
  ASSERT_TRUE(completion.LxcInstalled(c.lxc_installed)) << "needs /usr/bin/lxc to stand in for";
  if (c.settings) {
    completion.Settings(*c.settings);
  }
  EXPECT_EQ(completion.Offers(shell, {"start", ""}), c.names);
}

const std::vector<std::string> kLxc = {"c1", "web2"};
const std::vector<std::string> kIncus = {"i1"};

INSTANTIATE_TEST_SUITE_P(
    Shells, CompletionClient,
    ::testing::Combine(
        ::testing::Values(Shell::kBash, Shell::kZsh),
        ::testing::Values(
            ClientCase{"default_lxc", std::nullopt, true, kLxc},
            ClientCase{"default_incus_without_lxc", std::nullopt, false, kIncus},
            ClientCase{"other_keys_only", "proxy_interface = lxdbr0\n", false, kIncus},
            ClientCase{"commented_out", "# lxd_client = incus\n", true, kLxc},
            ClientCase{"incus", "proxy_interface = lxdbr0\nlxd_client = incus\n", true, kIncus},
            ClientCase{"lxc_without_lxc_installed", "lxd_client = lxc\n", false, kLxc},
            ClientCase{"blanks_and_comment", "\t lxd_client=incus   # moved\n", true, kIncus},
            ClientCase{"last_wins", "lxd_client = incus\nlxd_client = lxc\n", false, kLxc},
            ClientCase{"no_final_newline", "lxd_client = incus", true, kIncus},
            ClientCase{"similar_key", "lxd_client_x = incus\n", true, kLxc},
            ClientCase{"another_program_runs_nothing", "lxd_client = evil\n", true, {}})),
    [](const auto& info) {
      return ShellName(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace zarn::testing
