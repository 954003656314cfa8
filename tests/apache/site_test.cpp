// The tenant site against a real Apache: the tool writes and enables it with
// the real a2ensite, configtest accepts it, and Apache redirects HTTP to
// HTTPS and proxies the web interface and the WebSocket to the container's
// services, while names that no tenant has get the host's default HTTPS site.
// One Apache serves the whole program: it runs on a private copy of
// /etc/apache2 (with the modules the site needs, a self-signed certificate
// and the default HTTPS site) in a network namespace of the test's own,
// where the "containers" are 127.0.0.11 and 127.0.0.12 on the loopback
// interface.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process.h"
#include "tests/support/apache_server.h"
#include "tests/support/network.h"
#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kFqdn = "pbx.example.net";
const std::string kDomain = "web1.pbx.example.net";
const std::string kContainerIp = "127.0.0.11";
// A second tenant, for what must reach neither.
const std::string kOtherDomain = "web2.pbx.example.net";
const std::string kOtherContainerIp = "127.0.0.12";
const std::string kBackend = std::string(ZARN_SOURCE_DIR) + "/tests/apache/backend.py";

// Polls `done` for up to ten seconds.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::string Output(const ProcessResult& run) {
  return run.status ? run.output : run.output + "[" + run.status.error().message + "]";
}

// The Apache, its configuration copy and the containers' services.
class ApacheWorld {
 public:
  ApacheWorld() : apache(sandbox, "127.0.0.1", kFqdn) {}
  ~ApacheWorld() { Stop(); }

  // Empty when everything runs; otherwise what is missing or failed.
  std::string Start() {
    if (::geteuid() != 0 || !LookPath("python3") || !LookPath("ip")) {
      return "needs root, python3 and ip (tests/setup/apache.sh)";
    }
    // The whole program gets its own network: Apache may take ports 80 and
    // 443 on its loopback, and nothing reaches the host's network.
    if (std::string problem = EnterPrivateNetwork(); !problem.empty()) {
      return problem;
    }
    for (const std::string& address : {kContainerIp, kOtherContainerIp}) {
      if (std::string problem = StartBackend(address); !problem.empty()) {
        return problem;
      }
    }
    return apache.Start();
  }

  void Stop() {
    apache.Stop();
    for (pid_t& backend : backends_) {
      ::kill(backend, SIGTERM);
      ::waitpid(backend, nullptr, 0);
    }
    backends_.clear();
  }

  Sandbox sandbox;
  ApacheServer apache;

 private:
  std::string StartBackend(const std::string& address) {
    std::string out = sandbox.dir() + "/backend-" + address + ".out";
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> words{"python3", kBackend, "serve", address};
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      return "cannot start the backend";
    }
    backends_.push_back(pid);
    if (!Eventually([&] { return Slurp(out) == "ready\n"; })) {
      return "backend not ready: " + Slurp(out);
    }
    return "";
  }

  std::vector<pid_t> backends_;
};

class ApacheSiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new ApacheWorld;
    problem_ = world_->Start();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    ZARN_SKIP_UNLESS(problem_.empty(), problem_);
    for (const char* name : {"web1", "web2"}) {
      ASSERT_FALSE(fs::exists(Site(name))) << "a previous test left the site of " << name;
    }
  }
  void TearDown() override {
    if (!problem_.empty()) {
      return;
    }
    bool removed = false;
    for (const char* name : {"web1", "web2"}) {
      if (fs::exists(Site(name))) {
        Tool({"httpcfg", "del", name});
        removed = true;
      }
    }
    if (removed) {
      Reload();
    }
  }

  RunOutput Tool(const std::vector<std::string>& args) const { return world_->sandbox.Run(args); }
  static ApacheServer& apache() { return world_->apache; }
  static std::string Site(const std::string& name = "web1") {
    return apache().conf() + "/sites-available/container-" + name + ".conf";
  }
  std::string EnabledSite() const { return apache().conf() + "/sites-enabled/container-web1.conf"; }

  void ExpectConfigtestPasses() const { EXPECT_EQ(apache().ConfigTest(), ""); }

  // systemctl reload apache2, then waits until Apache has read its
  // configuration anew.
  void Reload() const {
    int generation = apache().Generations();
    RunOutput reload = world_->sandbox.Exec({"/bin/systemctl", "reload", "apache2"});
    ASSERT_EQ(reload.status, 0) << reload.err;
    ASSERT_TRUE(apache().WaitForGeneration(generation)) << Slurp(apache().ErrorLog());
  }

  // "CODE REDIRECT" of a plain HTTP request for the tenant domain.
  static std::string HttpAnswer(const std::string& path) {
    return apache().HttpAnswer(kDomain, path);
  }
  // The body of an HTTPS request for the tenant domain, its certificate
  // checked against the host's.
  static std::string HttpsBody(const std::string& path) {
    return apache().HttpsBody(kDomain, path);
  }
  static std::string WebSocketAnswer(const std::string& message) {
    return Output(RunProcess("python3",
                             {kBackend, "ws", "127.0.0.1", "443", kDomain, "/amiserv/ws",
                              apache().conf() + "/certs/pbx_cert.crt", message},
                             Capture::kStdout));
  }

  static ApacheWorld* world_;
  static std::string problem_;
};

ApacheWorld* ApacheSiteTest::world_ = nullptr;
std::string ApacheSiteTest::problem_;

TEST_F(ApacheSiteTest, GeneratedSiteIsAcceptedAndServedAfterTheReload) {
  RunOutput gen = Tool({"httpcfg", "gen", "web1", kContainerIp});
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(gen.out, "");
  EXPECT_EQ(gen.err, "");
  EXPECT_EQ(fs::read_symlink(EnabledSite()), "../sites-available/container-web1.conf");
  for (const auto& entry : fs::directory_iterator(apache().conf() + "/sites-available")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("zarn-host"))
        << "temporary file left: " << entry.path();
  }
  ExpectConfigtestPasses();

  // Until the reload the running server knows nothing of the site: the
  // default site answers.
  EXPECT_EQ(HttpAnswer("/"), "200 ");

  Reload();
  EXPECT_TRUE(Eventually([] {
    return HttpAnswer("/a/b?c=1") == "302 https://" + kDomain + "/a/b?c=1";
  })) << HttpAnswer("/a/b?c=1");
  EXPECT_EQ(HttpsBody("/hello?x=1"), "backend GET /hello?x=1 host=" + kDomain + "\n");
  EXPECT_EQ(WebSocketAnswer("hello"), "echo hello path=/\n");
}

TEST_F(ApacheSiteTest, DeletedSiteIsGoneAndTheConfigurationStaysValid) {
  ASSERT_EQ(Tool({"httpcfg", "gen", "web1", kContainerIp}).status, 0);
  Reload();
  ASSERT_TRUE(Eventually([] { return HttpsBody("/").starts_with("backend GET / "); }));

  RunOutput del = Tool({"httpcfg", "del", "web1"});

  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "");
  EXPECT_EQ(del.err, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Site())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(EnabledSite())));
  ExpectConfigtestPasses();
  // The running server keeps the site until the reload.
  EXPECT_EQ(HttpAnswer("/"), "302 https://" + kDomain + "/");

  Reload();
  EXPECT_TRUE(Eventually([] { return HttpAnswer("/") == "200 "; })) << HttpAnswer("/");
  EXPECT_THAT(HttpsBody("/"), ::testing::Not(HasSubstr("backend")));
}

TEST_F(ApacheSiteTest, NamesOfNoTenantGetTheDefaultSiteAndReachNoContainer) {
  ASSERT_EQ(Tool({"httpcfg", "gen", "web1", kContainerIp}).status, 0);
  ASSERT_EQ(Tool({"httpcfg", "gen", "web2", kOtherContainerIp}).status, 0);
  Reload();
  for (const std::string& domain : {kDomain, kOtherDomain}) {
    EXPECT_TRUE(Eventually([&] {
      return apache().HttpsBody(domain, "/") == "backend GET / host=" + domain + "\n";
    })) << apache().HttpsBody(domain, "/");
  }

  // A name under the host's that no tenant has, the host's own name, and the
  // bare address without a name.
  for (const std::string& host : {"nobody." + kFqdn, kFqdn, std::string()}) {
    SCOPED_TRACE(host.empty() ? "the bare address" : host);
    std::string answer = apache().HttpsAnswer(host);
    EXPECT_THAT(answer, StartsWith("421 "));
    EXPECT_THAT(answer, Not(HasSubstr("backend")));
  }
}

}  // namespace
}  // namespace zarn::testing
