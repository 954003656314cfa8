// A tenant's whole life against the real services: the real LXD of
// tests/setup/lxd.sh (image zarn-test, bridge lxdbr0), the private MariaDB
// with Kamailio's schema and a real Kamailio, and a private Apache on a
// random loopback address of the host's own network, from which it reaches
// the containers on the bridge, where the test image serves a stand-in PBX
// web page that names the container. LXD's error texts may gain a racy
// second line, so only first lines are compared.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process.h"
#include "tests/support/apache_server.h"
#include "tests/support/kamailio_services.h"
#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Rows = std::vector<Row>;

[[maybe_unused]] ::testing::Environment* const kServices =
    ::testing::AddGlobalTestEnvironment(new KamailioEnvironment);

const std::string kImage = "zarn-test";
// Every container of this tier is named so; leftovers are deleted first.
const std::string kPrefix = "zarnw-";
const std::string kOld = kPrefix + "t1";
const std::string kNew = kPrefix + "t2";
const std::string kFqdn = "pbx.example.net";
const std::string kOldDomain = kOld + "." + kFqdn;
const std::string kNewDomain = kNew + "." + kFqdn;
const std::string kSettings = "/etc/asterisk/quenta/sip__35-1-proxycfg.conf";

ProcessResult Lxc(const std::vector<std::string>& args) {
  return RunProcess("/usr/bin/lxc", args, Capture::kCombined);
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}
std::string FirstWord(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  words >> word;
  return word;
}

bool LxdReady() {
  return fs::exists("/usr/bin/lxc") && Lxc({"info"}).status &&
         Lxc({"image", "info", kImage}).status;
}

void DeleteTestContainers() {
  std::istringstream names(
      RunProcess("/usr/bin/lxc", {"list", "-c", "n", "--format", "csv"}, Capture::kStdout).output);
  std::string name;
  while (names >> name) {
    if (name.starts_with(kPrefix)) {
      Lxc({"delete", "--force", name});
    }
  }
}

// The state LXD reports ("" for no such container) and the address.
std::string State(const std::string& name) {
  return FirstWord(RunProcess("/usr/bin/lxc",
                              {"list", "-c", "s", "--format", "csv", "^" + name + "$"},
                              Capture::kStdout)
                       .output);
}
std::string Address(const std::string& name) {
  return FirstWord(RunProcess("/usr/bin/lxc",
                              {"list", "-c", "4", "--format", "csv", "^" + name + "$"},
                              Capture::kStdout)
                       .output);
}

// The bridge's own address: the proxy every tenant PBX is given.
std::string BridgeAddress() {
  std::string cidr = FirstWord(Lxc({"network", "get", "lxdbr0", "ipv4.address"}).output);
  return cidr.substr(0, cidr.find('/'));
}

std::string Settings(const std::string& name) {
  return "[general](+)\noutboundproxy=" + BridgeAddress() + ",force\nfromdomain=" + name + "." +
         kFqdn + "\n[proxy-cfg](!)\n";
}

class TenantLifecycle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!LxdReady()) {
      problem_ = "no LXD daemon answers or the image zarn-test is missing (run tests/setup/lxd.sh)";
      return;
    }
    Lxc({"list"});  // the client's first-run notice, if any, goes here
    DeleteTestContainers();
    if (!KamailioServices::Get()) {
      problem_ = "MariaDB and Kamailio could not be started: " + KamailioServices::start_failure();
      return;
    }
    box_ = new Sandbox;
    KamailioServices::Get()->BindInto(*box_, /*real_kamcmd=*/true);
    apache_ = new ApacheServer(*box_, RandomLoopbackAddress(), kFqdn);
    problem_ = apache_->Start();
  }
  static void TearDownTestSuite() {
    delete apache_;
    apache_ = nullptr;
    delete box_;
    box_ = nullptr;
    if (LxdReady()) {
      DeleteTestContainers();
    }
  }
  void SetUp() override {
    ZARN_SKIP_UNLESS(problem_.empty(), problem_);
    services().ResetTables();
  }

  static KamailioServices& services() { return *KamailioServices::Get(); }
  static ApacheServer& apache() { return *apache_; }

  // Runs the tool; for a command that reloads the web server, waits until
  // Apache has read its configuration again.
  static RunOutput Tool(const std::vector<std::string>& args, bool reloads = false) {
    int generation = apache().Generations();
    RunOutput run = box_->Run(args);
    if (reloads && run.status == 0) {
      EXPECT_TRUE(apache().WaitForGeneration(generation)) << Slurp(apache().ErrorLog());
    }
    return run;
  }

  // A file inside a container, through the client.
  static std::string Pull(const std::string& name, const std::string& path) {
    std::string dir = box_->dir() + "/pulled";
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto pulled = Lxc({"file", "pull", name + path, dir + "/file"});
    EXPECT_TRUE(pulled.status) << name << path << ": " << pulled.output;
    return Slurp(dir + "/file");
  }

  // The stand-in PBX web page the test image serves on port 80, once it
  // is there.
  static std::string WebPage(const std::string& name) {
    return "PBX web interface of " + name + "\n";
  }
  static bool WaitForWebPage(const std::string& name, const std::string& address) {
    for (int i = 0; i < 150; ++i) {
      if (RunProcess("curl", {"-s", "--max-time", "2", "http://" + address + "/"}, Capture::kStdout)
              .output == WebPage(name)) {
        return true;
      }
      ::usleep(100'000);
    }
    return false;
  }

  std::string Site(const std::string& name) const {
    return apache().conf() + "/sites-available/container-" + name + ".conf";
  }
  std::string EnabledSite(const std::string& name) const {
    return apache().conf() + "/sites-enabled/container-" + name + ".conf";
  }

  // What Kamailio itself has loaded.
  std::string LoadedDomains() const { return services().Kamcmd({"domain.dump"}); }
  std::string LoadedDestinations() const { return services().Kamcmd({"dispatcher.list"}); }

  static Sandbox* box_;
  static ApacheServer* apache_;
  static std::string problem_;
};

Sandbox* TenantLifecycle::box_ = nullptr;
ApacheServer* TenantLifecycle::apache_ = nullptr;
std::string TenantLifecycle::problem_;

TEST_F(TenantLifecycle, LaunchRenameAndDeleteReachEveryService) {
  // ---- launch: routed by Kamailio, served by Apache, proxy settings pushed
  RunOutput launch =
      Tool({"launch", kImage, kOld, "--mem", "512MB", "--cpu", "1", "--hd", "2GiB"}, true);
  ASSERT_EQ(launch.status, 0) << launch.err;
  EXPECT_THAT(launch.out, MatchesRegex("I: Init container...\n"
                                       "I: Start container...\n"
                                       "I: Container is not running. Run it!\n"
                                       "(I: waiting for container IP...\n)+"
                                       "I: Config container...\n"));
  EXPECT_EQ(launch.err, "");
  EXPECT_EQ(State(kOld), "RUNNING");
  const std::string address = Address(kOld);
  ASSERT_FALSE(address.empty());

  EXPECT_EQ(services().Query("SELECT domain, did FROM domain ORDER BY id"),
            (Rows{{kOld, "1"}, {kOldDomain, "1"}, {address, "1"}}));
  EXPECT_EQ(services().Query("SELECT setid, destination, description FROM dispatcher"),
            (Rows{{"1", "sip:" + address + ":5060", kOld + " default"}}));
  EXPECT_THAT(LoadedDomains(), HasSubstr(kOldDomain));
  EXPECT_THAT(LoadedDestinations(), HasSubstr("sip:" + address + ":5060"));

  EXPECT_EQ(Pull(kOld, kSettings), Settings(kOld));

  EXPECT_EQ(fs::read_symlink(EnabledSite(kOld)), "../sites-available/container-" + kOld + ".conf");
  EXPECT_EQ(apache().ConfigTest(), "");
  EXPECT_EQ(apache().HttpAnswer(kOldDomain, "/a?b=1"), "302 https://" + kOldDomain + "/a?b=1");
  ASSERT_TRUE(WaitForWebPage(kOld, address));
  EXPECT_EQ(apache().HttpsBody(kOldDomain, "/"), WebPage(kOld));

  // ---- LXD refuses to rename a running container, and nothing else moves
  RunOutput refused = Tool({"rename", kOld, kNew});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(FirstLine(refused.err), "Error: Renaming of running container not allowed");
  EXPECT_EQ(State(kOld), "RUNNING");
  EXPECT_EQ(services().Query("SELECT domain FROM domain ORDER BY id"),
            (Rows{{kOld}, {kOldDomain}, {address}}));
  EXPECT_TRUE(fs::exists(Site(kOld)));

  // ---- rename the stopped tenant: everything under the new name
  RunOutput stop = Tool({"stop", kOld});
  ASSERT_EQ(stop.status, 0) << stop.err;
  RunOutput rename = Tool({"rename", kOld, kNew}, true);
  ASSERT_EQ(rename.status, 0) << rename.err;
  EXPECT_EQ(rename.out, "");
  EXPECT_EQ(rename.err, "");
  EXPECT_EQ(State(kOld), "");
  EXPECT_EQ(State(kNew), "STOPPED");

  EXPECT_EQ(services().Query("SELECT domain, did FROM domain ORDER BY id"),
            (Rows{{kNew, "1"}, {kNewDomain, "1"}, {address, "1"}}));
  EXPECT_THAT(LoadedDomains(), HasSubstr(kNewDomain));
  EXPECT_THAT(LoadedDomains(), Not(HasSubstr(kOld)));
  EXPECT_THAT(LoadedDestinations(), HasSubstr("sip:" + address + ":5060"));

  EXPECT_EQ(Pull(kNew, "/etc/hostname"), kNew);
  EXPECT_EQ(Pull(kNew, "/etc/hosts"), "127.0.0.1 localhost\n127.0.1.1 " + kNew + "\n");
  EXPECT_EQ(Pull(kNew, kSettings), Settings(kNew));

  EXPECT_FALSE(fs::exists(fs::symlink_status(Site(kOld))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(EnabledSite(kOld))));
  EXPECT_EQ(fs::read_symlink(EnabledSite(kNew)), "../sites-available/container-" + kNew + ".conf");
  // The launch's site, with the new domain in both ServerName lines.
  std::string site = Slurp(std::string(ZARN_SOURCE_DIR) + "/tests/golden/container-web01.conf");
  site = std::regex_replace(site, std::regex("web01\\.pbx\\.example\\.net"), kNewDomain);
  site = std::regex_replace(site, std::regex("10\\.0\\.3\\.15"), address);
  EXPECT_EQ(Slurp(Site(kNew)), site);
  EXPECT_EQ(apache().ConfigTest(), "");
  EXPECT_EQ(apache().HttpAnswer(kNewDomain, "/"), "302 https://" + kNewDomain + "/");
  EXPECT_EQ(apache().HttpAnswer(kOldDomain, "/"), "200 ");  // the default site now

  RunOutput start = Tool({"start", kNew});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(Address(kNew), address) << "Kamailio and Apache still send the tenant to " << address;
  ASSERT_TRUE(WaitForWebPage(kNew, Address(kNew)));
  EXPECT_EQ(apache().HttpsBody(kNewDomain, "/"), WebPage(kNew));

  // ---- delete: nothing of the tenant remains
  RunOutput del = Tool({"delete", kNew}, true);
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "I: stopping " + kNew + "\nI: deleting " + kNew + "\n");
  EXPECT_EQ(del.err, "");
  EXPECT_EQ(State(kNew), "");
  for (const char* table : {"domain", "domain_attrs", "dispatcher", "dialplan"}) {
    EXPECT_EQ(services().Query(std::string("SELECT COUNT(*) FROM ") + table), (Rows{{"0"}}))
        << table;
  }
  EXPECT_THAT(LoadedDomains(), Not(HasSubstr(kPrefix)));
  EXPECT_THAT(LoadedDestinations(), Not(HasSubstr(address)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Site(kNew))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(EnabledSite(kNew))));
  EXPECT_EQ(apache().ConfigTest(), "");
  EXPECT_EQ(apache().HttpAnswer(kNewDomain, "/"), "200 ");
}

}  // namespace
}  // namespace zarn::testing
