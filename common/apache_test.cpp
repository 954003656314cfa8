/*
 * Runs the tenant site operations against a temporary directory and checks the files, the command
 * lines and the output they leave behind. The fixture points a SiteDirectory at that directory and
 * scripts the host's programs to succeed; a test that needs a failing step replaces the program
 * behind it. Commands are compared as whole ordered lists, so a test that repeats an operation
 * calls Forget first to drop the runs recorded so far. The functions that work on site text are
 * tested on plain strings, and the reload with a ScriptedSystem of its own.
 */
#include "common/apache.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/host/system.h"
#include "common/util/file.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_system.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::zarn::testing::Exit;
using ::zarn::testing::ExpectGolden;
using ::zarn::testing::Ok;
using ::zarn::testing::RunLine;
using ::zarn::testing::ScopedUmask;
using ::zarn::testing::ScriptedSystem;
using ::zarn::testing::Slurp;
using ::zarn::testing::Spit;

// The declared return type matters: lambdas deduce ProcessResult from it, and the conditional in
// the delete test needs both of its branches to have that type.
ProcessResult Exits(int status) {
  return Exit(status);
}

// The FQDN lookup has its standard output captured because Add builds the domain from it; the
// enable and disable commands below are run without capture.
const std::string kHostname = RunLine(Capture::kStdout, {"/bin/hostname", "-f"});
std::string A2ensite(const std::string& site) {
  return RunLine(Capture::kNone, {"/usr/sbin/a2ensite", site});
}
std::string A2dissite(const std::string& site) {
  return RunLine(Capture::kNone, {"/usr/sbin/a2dissite", site});
}

// The host's programs as a site needs them: the FQDN is pbx.example.net and
// every other program succeeds; a test replaces any of them.
void HostPrograms(ScriptedSystem& system) {
  // The answer ends in a newline, as hostname prints it, and that newline must not reach the
  // site's domain.
  system.OnRun("/bin/hostname", [](const auto&) { return Ok("pbx.example.net\n"); });
  for (const char* program : {"/usr/sbin/a2ensite", "/usr/sbin/a2dissite", "/bin/systemctl"}) {
    system.OnRun(program, [](const auto&) { return Ok(); });
  }
}

// Sorted because directory_iterator promises no order. A temporary file left behind would be
// listed too, so comparing the whole list also shows that there is none.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// stat follows symbolic links, so a linked site gives the mode of its target. The mask drops the
// file type bits; if stat fails, the test is marked failed and the zeroed struct gives mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The members are built in the order they are declared: sites_ takes its path from dir_, so dir_
// has to stay above it.
class SiteTest : public ::testing::Test {
 protected:
  SiteTest()
      : dir_(TempDir::Create(TempDirectory(), "zarn-apache-test").value()), sites_(dir_.path()) {
    HostPrograms(system_);
  }

  std::string SitePath(const std::string& name) const { return sites_.Path(name); }

  TempDir dir_;
  SiteDirectory sites_;
  ScriptedSystem system_;
};

TEST_F(SiteTest, AddWritesTheWholeSiteWithMode0644AndEnablesIt) {
  // Under this umask a file created with 0644 would end up as 0600 (0644 & ~077), so the test
  // passes only if the mode is set regardless of the umask.
  ScopedUmask umask(077);
  std::vector<std::string> entries_when_enabled;
  // Lists the directory at the moment a2ensite runs; looking only after Add has returned could not
  // show that the file was complete before it was enabled.
  system_.OnRun("/usr/sbin/a2ensite", [&](const auto&) {
    entries_when_enabled = Entries(dir_.path());
    return ProcessResult{};
  });

  auto status = sites_.Add("web01", "10.0.3.15");

  ASSERT_TRUE(status) << status.error().message;
  ExpectGolden("container-web01.conf", Slurp(SitePath("web01")));
  EXPECT_EQ(ModeOf(SitePath("web01")), 0644);
  // The site is complete and no temporary file is left once it is enabled.
  EXPECT_THAT(entries_when_enabled, ElementsAre("container-web01.conf"));
  EXPECT_THAT(system_.runs(), ElementsAre(kHostname, A2ensite("container-web01.conf")));
  EXPECT_EQ(system_.printed(), "");
}

TEST_F(SiteTest, AddReplacesAnExistingSiteWhole) {
  std::string path = SitePath("web01");
  // Filler content and mode 0600 make leftovers visible: a remaining '#' would break the golden
  // comparison, and a mode carried over from the old file would not be 0644.
  Spit(path, std::string(4096, '#'));
  ::chmod(path.c_str(), 0600);

  ASSERT_TRUE(sites_.Add("web01", "10.0.3.15"));

  ExpectGolden("container-web01.conf", Slurp(path));
  EXPECT_EQ(ModeOf(path), 0644);
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("container-web01.conf"));
  EXPECT_THAT(system_.runs(), ElementsAre(kHostname, A2ensite("container-web01.conf")));
}

// An operator who keeps the site elsewhere and links it into the site
// directory keeps the link; the file it points to gets the new site (also a
// file the link names that does not exist yet).
TEST_F(SiteTest, AddReplacesTheFileASymlinkedSitePointsTo) {
  fs::create_directory(dir_.path() + "/kept");
  for (bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "existing target" : "dangling link");
    const std::string target = dir_.path() + "/kept/web01.conf";
    // Clears what the previous round left; on the first round there is nothing to remove, which
    // fs::remove does not treat as an error.
    fs::remove(target);
    fs::remove(SitePath("web01"));
    if (target_exists) {
      Spit(target, "old\n");
    }
    // The link text is relative, so it resolves from the directory that holds the link and not
    // from the working directory of the test.
    fs::create_symlink("kept/web01.conf", SitePath("web01"));

    ASSERT_TRUE(sites_.Add("web01", "10.0.3.15"));

    EXPECT_TRUE(fs::is_symlink(SitePath("web01")));
    ExpectGolden("container-web01.conf", Slurp(target));
    EXPECT_EQ(ModeOf(target), 0644);
    // Only the site itself may be in the target's directory, so a temporary file left next to the
    // target would fail here.
    EXPECT_THAT(Entries(dir_.path() + "/kept"), ElementsAre("web01.conf"));
  }
}

TEST_F(SiteTest, AddWithAnEmptyFqdnNamesTheContainerAndADot) {
  // The lookup succeeds and prints an empty line. The FQDN is then the empty text, and "web01" +
  // "." + "" gives the domain "web01.".
  system_.OnRun("/bin/hostname", [](const auto&) { return ProcessResult{"\n", {}}; });

  ASSERT_TRUE(sites_.Add("web01", "10.0.3.15"));

  std::string site = Slurp(SitePath("web01"));
  EXPECT_EQ(site, SiteContent("web01.", "10.0.3.15"));
  // The ServerName line occurs in both virtual hosts; the text after it tells them apart, a
  // RewriteCond in the redirecting one and the proxy settings in the other.
  EXPECT_THAT(site, ::testing::HasSubstr("\tServerName web01.\n\tRewriteEngine On\n\tRewriteCond"));
  EXPECT_THAT(site, ::testing::HasSubstr("\tServerName web01.\n\tRewriteEngine On\n\tProxyPre"));
}

TEST_F(SiteTest, AddFailsWhenTheFqdnLookupFailsAndWritesNothing) {
  struct Case {
    ProcessResult hostname;
    std::string error;
  };
  // Output without even a newline counts as no FQDN and is an error, unlike the lone newline in
  // the test above, which passes as an empty one.
  const Case cases[] = {
      {Exits(1), "exit status 1"},
      {ProcessResult{"", {}}, "no FQDN configured for the server"},
  };
  for (const auto& c : cases) {
    system_.Forget();
    system_.OnRun("/bin/hostname", [&](const auto&) { return c.hostname; });

    auto status = sites_.Add("web01", "10.0.3.15");

    ASSERT_FALSE(status) << c.error;
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_THAT(Entries(dir_.path()), IsEmpty());
    // The lookup is the only command run: Add stops there, before it writes or enables anything.
    EXPECT_THAT(system_.runs(), ElementsAre(kHostname));
  }
}

TEST_F(SiteTest, AddReportsAFailedEnableAndLeavesTheSite) {
  system_.OnRun("/usr/sbin/a2ensite", [](const auto&) { return Exits(1); });

  auto status = sites_.Add("web01", "10.0.3.15");

  ASSERT_FALSE(status);
  // Enabling comes after the file is in place, so a failure here leaves the finished site behind.
  // The message is Add's own and does not carry the exit status of a2ensite.
  EXPECT_EQ(status.error().message, "failed to enable Apache site");
  ExpectGolden("container-web01.conf", Slurp(SitePath("web01")));
}

TEST_F(SiteTest, AddReportsFileSystemErrorsAndLeavesNoTemporaryFile) {
  // The site directory is missing: nothing can be created in it.
  SiteDirectory missing(dir_.path() + "/missing");
  auto status = missing.Add("web01", "10.0.3.15");
  ASSERT_FALSE(status);
  // The failed open names the temporary file by its pattern; in the rename error below, nine
  // digits stand in place of the second star.
  EXPECT_EQ(status.error().message,
            "open " + dir_.path() + "/missing/zarn-host**: no such file or directory");

  // A directory where the site should be: the rename fails, the directory
  // stays as it was and the temporary file is gone.
  fs::create_directories(SitePath("web01") + "/keep");
  status = sites_.Add("web01", "10.0.3.15");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message,
              ::testing::MatchesRegex("rename " + dir_.path() +
                                      "/zarn-host\\*[0-9]{9} .*/container-web01.conf: "
                                      "(is a directory|directory not empty)"));
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("container-web01.conf"));
  EXPECT_THAT(Entries(SitePath("web01")), ElementsAre("keep"));
  // One lookup for each of the two calls and no a2ensite: a site that could not be written is not
  // enabled.
  EXPECT_THAT(system_.runs(), ElementsAre(kHostname, kHostname));
}

TEST_F(SiteTest, DeleteDisablesAndRemovesTheSiteWhateverHappens) {
  struct Case {
    const char* what;
    bool site_exists;
    int a2dissite_status;
  };
  const Case cases[] = {
      {"enabled site", true, 0},
      {"a2dissite fails", true, 1},
      {"no site", false, 1},
  };
  // Delete returns nothing, so the directory, the command list and the printed text are all there
  // is to check. a2dissite is expected even when there is no site file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    system_.Forget();
    if (c.site_exists) {
      Spit(SitePath("web01"), "site");
    }
    system_.OnRun("/usr/sbin/a2dissite", [&](const auto&) {
      return c.a2dissite_status ? Exits(c.a2dissite_status) : ProcessResult{};
    });

    sites_.Delete("web01");

    EXPECT_THAT(Entries(dir_.path()), IsEmpty());
    EXPECT_THAT(system_.runs(), ElementsAre(A2dissite("container-web01.conf")));
    EXPECT_EQ(system_.printed(), "");
  }
}

TEST_F(SiteTest, RenameMovesTheSiteAndChangesOnlyTheTenantDomain) {
  // Names that are part of the word ServerName must not touch it.
  const std::pair<std::string, std::string> renames[] = {
      {"web01", "web02"}, {"e", "f"}, {"ver", "x"}, {"r", "server"}};
  // Renaming "e" to "f" has to turn "ServerName e.pbx.example.net" into "ServerName
  // f.pbx.example.net" and leave the letter e in "ServerName", "example" and "net" alone.
  for (const auto& [from, to] : renames) {
    SCOPED_TRACE(from + " -> " + to);
    Spit(SitePath(from), SiteContent(from + ".pbx.example.net", "10.0.3.15"));
    ::chmod(SitePath(from).c_str(), 0640);
    system_.Forget();

    auto status = sites_.Rename(from, to);

    ASSERT_TRUE(status) << status.error().message;
    EXPECT_THAT(Entries(dir_.path()), ElementsAre(SiteDirectory::FileName(to)));
    EXPECT_EQ(Slurp(SitePath(to)), SiteContent(to + ".pbx.example.net", "10.0.3.15"));
    // Rename keeps the mode the file had, here 0640, whereas Add sets 0644.
    EXPECT_EQ(ModeOf(SitePath(to)), 0640);
    // The order counts: the old name is disabled before the new one is enabled.
    EXPECT_THAT(system_.runs(), ElementsAre(A2dissite(SiteDirectory::FileName(from)),
                                            A2ensite(SiteDirectory::FileName(to))));
    fs::remove(SitePath(to));
  }
  EXPECT_EQ(system_.printed(), "");
}

TEST_F(SiteTest, RenameOfATenantWithoutSiteOnlySaysSo) {
  auto status = sites_.Rename("web01", "web02");

  ASSERT_TRUE(status);
  EXPECT_EQ(system_.printed(), "I: Apache vhost container-web01.conf doesn't exist\n");
  EXPECT_THAT(Entries(dir_.path()), IsEmpty());
  // The missing file is noticed before a2dissite would run, so no command is recorded.
  EXPECT_THAT(system_.runs(), IsEmpty());
}

TEST_F(SiteTest, RenameFailures) {
  // The new name is taken by a directory: the site stays disabled under its
  // old name.
  Spit(SitePath("web01"), SiteContent("web01.pbx.example.net", "10.0.3.15"));
  fs::create_directories(SitePath("web02") + "/keep");
  auto status = sites_.Rename("web01", "web02");
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().message,
              ::testing::MatchesRegex("rename " + SitePath("web01") + " " + SitePath("web02") +
                                      ": (is a directory|directory not empty)"));
  EXPECT_THAT(system_.runs(), ElementsAre(A2dissite("container-web01.conf")));
  // Clears the way for the second half, which renames the same web01 file that the failed attempt
  // left in place.
  fs::remove_all(SitePath("web02"));

  // The new site cannot be enabled: it stays, edited, under the new name.
  system_.Forget();
  system_.OnRun("/usr/sbin/a2ensite", [](const auto&) { return Exits(1); });
  status = sites_.Rename("web01", "web02");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "failed to enable Apache site");
  EXPECT_EQ(Slurp(SitePath("web02")), SiteContent("web02.pbx.example.net", "10.0.3.15"));
  EXPECT_THAT(Entries(dir_.path()), ElementsAre("container-web02.conf"));
}

TEST(RenameSiteDomainTest, ChangesTheDomainOnServerNameAndServerAliasLinesOnly) {
  struct Case {
    const char* line;
    const char* renamed;
  };
  const Case cases[] = {
      {"\tServerName web01.pbx.example.net\n", "\tServerName web02.pbx.example.net\n"},
      {"ServerName  web01.pbx.example.net:443\r\n", "ServerName  web02.pbx.example.net:443\r\n"},
      {"  ServerAlias web01.pbx.example.net web01 www.web01.org web011.pbx.example.net\n",
       "  ServerAlias web02.pbx.example.net web02 www.web01.org web011.pbx.example.net\n"},
      {"\tServerName web011.pbx.example.net\n", "\tServerName web011.pbx.example.net\n"},
      {"\t# ServerName web01.pbx.example.net\n", "\t# ServerName web01.pbx.example.net\n"},
      {"\tProxyPass \"/\" \"http://web01.lxd/\"\n", "\tProxyPass \"/\" \"http://web01.lxd/\"\n"},
      {"\tServerNameX web01.pbx.example.net\n", "\tServerNameX web01.pbx.example.net\n"},
      {"\tServerName web01.pbx.example.net", "\tServerName web02.pbx.example.net"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenameSiteDomain(c.line, "web01", "web02"), c.renamed) << c.line;
  }
}

TEST(ReloadWebServerTest, ReloadsApacheThroughSystemctl) {
  ScriptedSystem system;
  // A failing systemctl serves both checks: its status has to come back as the error, and the
  // command line is recorded although the run failed.
  system.OnRun("/bin/systemctl", [](const auto&) { return Exits(1); });

  auto status = ReloadWebServer();

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "exit status 1");
  EXPECT_THAT(system.runs(),
              ElementsAre(RunLine(Capture::kNone, {"/bin/systemctl", "reload", "apache2"})));
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// A far front builds a site from its address only when the text is the
// tool's own for that domain, byte for byte.
TEST(SiteAddress, OnlyFromASiteOfTheToolsShape) {
  const std::string domain = "web01.pbx.example.net";
  const std::string site = SiteContent(domain, "10.0.3.15");
  EXPECT_EQ(SiteAddress(site, domain), "10.0.3.15");
  // Each text misses the shape in one way: a line too many, another domain, an address whose last
  // part has four digits, the last byte missing, and nothing at all. The address case still fits
  // the surrounding text, so only a check of the address itself can turn it down.
  const std::string cases[] = {
      site + "Include /etc/passwd\n",
      SiteContent("web02.pbx.example.net", "10.0.3.15"),
      SiteContent(domain, "10.0.3.1500"),
      site.substr(0, site.size() - 1),
      "",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(SiteAddress(text, domain), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace zarn
