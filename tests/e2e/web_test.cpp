// httpcfg gen and del, the real binary against a private site directory and
// stand-in site tools.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Compared with stderr byte for byte, so the two spaces before `<container IP>` and the alias
// spelled genenerate, which a test below also calls, have to match what the tool prints.
const std::string kGenUsage =
    "Usage:\n"
    "  zarn-lxc httpcfg gen <container>  <container IP> [flags]\n"
    "\n"
    "Aliases:\n"
    "  gen, genenerate\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for gen\n";

const std::string kDelUsage =
    "Usage:\n"
    "  zarn-lxc httpcfg del <container> [flags]\n"
    "\n"
    "Aliases:\n"
    "  del, delete\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for del\n";

// What the parser writes when one of these commands fails.
std::string UsageFailure(const std::string& usage, const std::string& message) {
  // Both usage texts end with a newline, so the one added here makes the blank line between the
  // block and the message.
  return usage + "\n" + message + "\n";
}

// Names every entry, not just sites, so a temporary file left in the directory fails the
// comparisons. directory_iterator gives no fixed order, hence the sort.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A host with a private site directory, the FQDN pbx.example.net and site
// tools and systemctl that only note their calls.
class WebHost {
 public:
  WebHost() {
    available_ = sandbox_.Overlay("/etc/apache2/sites-available");
    enabled_ = sandbox_.Overlay("/etc/apache2/sites-enabled");
    sandbox_.Fqdn("pbx.example.net");
    SiteTools(0, 0);
    sandbox_.StandIn("/bin/systemctl",
                     "#!/bin/sh\necho \"systemctl $*\" >> " + ShellQuote(CallsPath()) + "\n");
  }

  // Stand-ins for a2ensite and a2dissite that note their name and arguments
  // in calls() and exit with the given status. Both are links to a2enmod,
  // and a bind mount lands on the link's target, so one script serves both
  // and tells them apart by the name it was called by.
  void SiteTools(int ensite_status, int dissite_status) {
    // The call is noted before the exit, so a failing tool shows up in the log too: after
    // SiteTools(1, 0), `a2ensite container-web01.conf` adds its line and then exits 1. Any other
    // name ends in 99.
    std::string script = "#!/bin/sh\nname=$(basename \"$0\")\necho \"$name $*\" >> " +
                         ShellQuote(CallsPath()) + "\ncase $name in\n  a2ensite) exit " +
                         std::to_string(ensite_status) + ";;\n  a2dissite) exit " +
                         std::to_string(dissite_status) + ";;\nesac\nexit 99\n";
    sandbox_.StandIn("/usr/sbin/a2ensite", script);
    sandbox_.StandIn("/usr/sbin/a2dissite", script);
  }
  // Nothing creates this log up front. Tests that expect no call rely on Slurp() giving "" while
  // it is absent.
  std::string CallsPath() const { return sandbox_.dir() + "/calls"; }
  std::string Calls() const { return Slurp(CallsPath()); }

  // The tool under umask 077, so that only an explicit mode gives 0644.
  RunOutput RunStrict(const std::vector<std::string>& args) const {
    // With `sh -c`, the word after the script becomes $0, here the tool, and the rest become "$@",
    // so each argument arrives unsplit. exec makes the tool's exit status the one returned.
    std::vector<std::string> argv{"/bin/sh", "-c", "umask 077; exec \"$0\" \"$@\"", ZARN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return sandbox_.Exec(argv);
  }

  std::string Site(const std::string& name) const {
    return available_ + "/container-" + name + ".conf";
  }

  // Public because the setup lambdas of the failure table change the sandbox from outside the
  // class.
  Sandbox sandbox_;
  std::string available_;
  std::string enabled_;
};

// gtest builds a new fixture for each test, so each starts with its own sandbox, empty site
// directory and empty call log.
class HttpcfgTest : public ::testing::Test, public WebHost {};

TEST_F(HttpcfgTest, GenWritesTheSiteWithMode0644AndEnablesItWithoutReload) {
  RunOutput run = RunStrict({"httpcfg", "gen", "web01", "10.0.3.15"});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  ExpectGolden("container-web01.conf", Slurp(Site("web01")));
  struct stat st {};
  ASSERT_EQ(::stat(Site("web01").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits. Under umask 077 a file
  // merely created with 0666 would end as 0600, so 0644 shows that the mode was set explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0644);
  EXPECT_THAT(Entries(available_), ElementsAre("container-web01.conf"));
  // systemctl writes to the same log, so this single line also proves that no reload was asked
  // for.
  EXPECT_EQ(Calls(), "a2ensite container-web01.conf\n");
  EXPECT_THAT(sandbox_.Leftovers(), IsEmpty());
}

TEST_F(HttpcfgTest, GenReplacesAnExistingSiteWholeAndEnablesItAgain) {
  // Any of these 2001 old bytes surviving in the new site would break the golden comparison.
  Spit(Site("web01"), std::string(2000, '#') + "\n");

  RunOutput run = sandbox_.Run({"httpcfg", "genenerate", "web01", "10.0.3.15"});

  EXPECT_EQ(run.status, 0) << run.err;
  ExpectGolden("container-web01.conf", Slurp(Site("web01")));
  EXPECT_THAT(Entries(available_), ElementsAre("container-web01.conf"));
  EXPECT_EQ(Calls(), "a2ensite container-web01.conf\n");
}

TEST_F(HttpcfgTest, GenTakesOnlyADottedDecimalIPv4Address) {
  struct Case {
    std::string ip;
    std::string quoted;
  };
  // `quoted` is the argument as the error shows it: the raw string keeps \n and \t as two
  // characters each, where `ip` has a real newline and tab. Unrefused, that first value would put
  // a line of its own into the site.
  const Case cases[] = {
      {"10.0.3.15\n\tInclude /etc/shadow", R"("10.0.3.15\n\tInclude /etc/shadow")"},
      {"10.0.3.15 ", R"("10.0.3.15 ")"},
      {"", R"("")"},
      {"10.0.3", R"("10.0.3")"},
      {"10.0.3.256", R"("10.0.3.256")"},
      {"web01.lxd", R"("web01.lxd")"},
      {"::1", R"("::1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    RunOutput run = sandbox_.Run({"httpcfg", "gen", "web01", c.ip});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              UsageFailure(kGenUsage, "invalid container IP " + c.quoted +
                                          ": expected a dotted-decimal IPv4 address such as "
                                          "10.0.3.15"));
    // All cases share one host, so a file or call left by an earlier case would fail the later
    // ones as well.
    EXPECT_THAT(Entries(available_), IsEmpty());
    EXPECT_EQ(Calls(), "");
  }
}

TEST(HttpcfgFailureTest, GenFailuresComeAfterTheUsageBlock) {
  struct Case {
    const char* what;
    std::function<void(WebHost&)> setup;
    std::string message;
    std::vector<std::string> left;  // in the site directory afterwards
    std::string calls;
  };
  // The cases follow the order of the work: without an FQDN nothing is written or called, whereas
  // a failing a2ensite leaves the written site in place. An open that fails names the pattern
  // `zarn-host**` instead of nine digits, so its message can be compared exactly.
  const Case cases[] = {
      {"FQDN lookup fails",
       [](WebHost& t) { t.sandbox_.StandIn("/bin/hostname", "#!/bin/sh\nexit 1\n"); },
       "exit status 1",
       {},
       ""},
      {"no FQDN",
       [](WebHost& t) { t.sandbox_.StandIn("/bin/hostname", "#!/bin/sh\n"); },
       "no FQDN configured for the server",
       {},
       ""},
      {"a2ensite fails",
       [](WebHost& t) { t.SiteTools(1, 0); },
       "failed to enable Apache site",
       {"container-web01.conf"},
       "a2ensite container-web01.conf\n"},
      {"read-only site directory",
       [](WebHost& t) { t.sandbox_.Tmpfs("/etc/apache2/sites-available", "ro"); },
       "open /etc/apache2/sites-available/zarn-host**: read-only file system",
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WebHost t;
    c.setup(t);

    RunOutput run = t.sandbox_.Run({"httpcfg", "gen", "web01", "10.0.3.15"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, UsageFailure(kGenUsage, c.message));
    EXPECT_EQ(Entries(t.available_), c.left);
    EXPECT_EQ(t.Calls(), c.calls);
    EXPECT_THAT(t.sandbox_.Leftovers(), IsEmpty());
  }
}

TEST_F(HttpcfgTest, GenOnAFullFileSystemKeepsTheOldSiteWhole) {
  // The old site is written first, then cat takes the remaining space. cat ends with an error, so
  // `;` and not `&&` leads on to the tool. The `ls` output lists no zarn-host file, which shows
  // that the partly written one was removed.
  sandbox_.Tmpfs("/etc/apache2/sites-available", "size=8k");
  // Inside one namespace: an old site, a full file system, the tool, and
  // what it left behind.
  RunOutput run = sandbox_.Exec(
      {"/bin/sh", "-c",
       "cd /etc/apache2/sites-available && printf 'old site\\n' > container-web01.conf && "
       "cat /dev/zero > fill 2>/dev/null; "
       "\"$0\" httpcfg gen web01 10.0.3.15; echo \"status $?\"; ls; cat container-web01.conf",
       ZARN_BINARY});

  EXPECT_EQ(run.out, "status 1\ncontainer-web01.conf\nfill\nold site\n");
  std::string usage = kGenUsage + "\n";
  EXPECT_EQ(run.err.substr(0, usage.size()), usage);
  // The usage block is compared as plain text because its brackets mean something else in a regex.
  // The min() keeps substr() from throwing when stderr is shorter than the block; the match then
  // just fails.
  EXPECT_THAT(run.err.substr(std::min(usage.size(), run.err.size())),
              MatchesRegex("write /etc/apache2/sites-available/zarn-host\\*[0-9]{9}: "
                           "no space left on device\n"));
  EXPECT_EQ(Calls(), "");
}

TEST_F(HttpcfgTest, DelDisablesAndRemovesTheSiteWithoutReload) {
  ASSERT_EQ(sandbox_.Run({"httpcfg", "gen", "web01", "10.0.3.15"}).status, 0);
  // A neighbour's site, to show that del removes one file by its exact name.
  Spit(Site("web02"), "another tenant\n");

  RunOutput run = sandbox_.Run({"httpcfg", "del", "web01"});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(Entries(available_), ElementsAre("container-web02.conf"));
  // The log covers both runs: the first line comes from the gen that set the test up, the second
  // from del.
  EXPECT_EQ(Calls(), "a2ensite container-web01.conf\na2dissite container-web01.conf\n");
}

TEST_F(HttpcfgTest, DelOfATenantWithoutSiteSucceedsSilently) {
  SiteTools(0, 1);  // a2dissite fails as the real one does for an unknown site

  RunOutput run = sandbox_.Run({"httpcfg", "delete", "web01"});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // a2dissite is called even though no site file exists, and its exit status 1 reaches neither the
  // output nor the tool's status.
  EXPECT_EQ(Calls(), "a2dissite container-web01.conf\n");
}

TEST_F(HttpcfgTest, ArgumentErrorsComeAfterTheUsageBlock) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string bad_name =
      "invalid container name \"1web\": a name has 1 to 64 letters, digits and hyphens, begins "
      "with a letter and ends with a letter or a digit";
  // `1web` breaks the name rule by beginning with a digit. The other two cases are one argument
  // short, and the message counts only what follows the subcommand.
  const Case cases[] = {
      {{"httpcfg", "gen", "1web", "10.0.3.15"}, UsageFailure(kGenUsage, bad_name)},
      {{"httpcfg", "gen", "web01"}, UsageFailure(kGenUsage, "accepts 2 arg(s), received 1")},
      {{"httpcfg", "del", "1web"}, UsageFailure(kDelUsage, bad_name)},
      {{"httpcfg", "del"}, UsageFailure(kDelUsage, "accepts 1 arg(s), received 0")},
  };
  for (const auto& c : cases) {
    RunOutput run = sandbox_.Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // Checked once after the loop: the log and the directory are never reset, so this covers all the
  // cases.
  EXPECT_EQ(Calls(), "");
  EXPECT_THAT(Entries(available_), IsEmpty());
}

}  // namespace
}  // namespace zarn::testing
