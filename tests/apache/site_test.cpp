// The tenant site against a real Apache: the tool writes and enables it with
// the real a2ensite, configtest accepts it, and Apache redirects HTTP to
// HTTPS and proxies the web interface and the WebSocket to the container's
// services. One Apache serves the whole program: it runs on a private copy
// of /etc/apache2 (with the modules the site needs and a self-signed
// certificate) in a network namespace of the test's own, where the
// "container" is 127.0.0.11 on the loopback interface.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/process.h"
#include "tests/support/sandbox.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kFqdn = "pbx.example.net";
const std::string kDomain = "web1.pbx.example.net";
const std::string kContainerIp = "127.0.0.11";
const std::string kBackend = std::string(ZARN_SOURCE_DIR) + "/tests/apache/backend.py";

// What Debian's apache2 unit does for "systemctl reload apache2", for the
// Apache of the namespace; PID 1 is not systemd on the test machines.
const std::string kSystemctl = R"(#!/bin/sh
if [ "$1" = reload ] && [ "$2" = apache2 ]; then
  apachectl graceful >/dev/null 2>&1 && exit 0
  echo "Job for apache2.service failed because the control process exited with error code." >&2
  echo "See \"systemctl status apache2.service\" and \"journalctl -xeu apache2.service\" for details." >&2
  exit 1
fi
echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
exit 1
)";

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

// Whether a process of ours still runs; reaps it once it has ended.
bool Running(pid_t pid) {
  return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0;
}

std::string Output(const ProcessResult& run) {
  return run.status ? run.output : run.output + "[" + run.status.error().message + "]";
}

// The Apache, its configuration copy and the container's services.
class ApacheWorld {
 public:
  ~ApacheWorld() { Stop(); }

  // Empty when everything runs; otherwise what is missing or failed.
  std::string Start() {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/apache2") || !LookPath("curl") ||
        !LookPath("python3") || !LookPath("openssl") || !LookPath("ip")) {
      return "needs root, apache2, curl, python3, openssl and ip (tests/setup/apache.sh)";
    }
    // The whole program gets its own network: Apache may take ports 80 and
    // 443 on its loopback, and nothing reaches the host's network.
    if (::unshare(CLONE_NEWNET) != 0) {
      return "cannot make a network namespace";
    }
    if (!RunProcess("ip", {"link", "set", "lo", "up"}, Capture::kNone).status) {
      return "cannot bring up the loopback interface";
    }
    if (std::string problem = MakeConfiguration(); !problem.empty()) {
      return problem;
    }
    // Apache leaves its starter behind; as its new parent the test reaps it.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      return "cannot become a subreaper";
    }
    if (std::string problem = StartBackend(); !problem.empty()) {
      return problem;
    }
    RunOutput start = sandbox.Exec({"apache2ctl", "start"});
    started_ = true;
    if (start.status != 0 || !Eventually([&] { return Generations() == 1; })) {
      return "Apache does not start: " + start.out + start.err + Slurp(ErrorLog());
    }
    return "";
  }

  void Stop() {
    if (started_) {
      started_ = false;
      pid_t pid =
          static_cast<pid_t>(std::strtol(Slurp(conf + "/run/apache2.pid").c_str(), nullptr, 10));
      sandbox.Exec({"apache2ctl", "stop"});
      if (!Eventually([&] { return !Running(pid); }) && pid > 0) {
        ::kill(-pid, SIGKILL);  // Apache leads its own process group
        ::waitpid(pid, nullptr, 0);
      }
    }
    if (backend_ > 0) {
      ::kill(backend_, SIGTERM);
      ::waitpid(backend_, nullptr, 0);
      backend_ = -1;
    }
  }

  // How often Apache has (re)read its configuration.
  int Generations() const {
    std::string log = Slurp(ErrorLog());
    int count = 0;
    for (size_t at = log.find("resuming normal operations"); at != std::string::npos;
         at = log.find("resuming normal operations", at + 1)) {
      ++count;
    }
    return count;
  }
  std::string ErrorLog() const { return conf + "/log/error.log"; }

  Sandbox sandbox;
  std::string conf;  // the copy of /etc/apache2 on the host

 private:
  std::string MakeConfiguration() {
    conf = sandbox.dir() + "/apache2";
    std::error_code error;
    fs::copy("/etc/apache2", conf, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             error);
    if (error) {
      return "cannot copy /etc/apache2: " + error.message();
    }
    Spit(conf + "/ports.conf",
         "Listen 127.0.0.1:80\n<IfModule ssl_module>\n\tListen 127.0.0.1:443\n</IfModule>\n");
    // Run, lock and log files inside the copy, not under /var.
    std::ofstream(conf + "/envvars", std::ios::app)
        << "export APACHE_RUN_DIR=" << conf << "/run\n"
        << "export APACHE_PID_FILE=" << conf << "/run/apache2.pid\n"
        << "export APACHE_LOCK_DIR=" << conf << "/lock\n"
        << "export APACHE_LOG_DIR=" << conf << "/log\n";
    fs::create_directories(conf + "/log");
    fs::create_directories(conf + "/certs");
    auto cert =
        RunProcess("openssl",
                   {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj",
                    "/CN=" + kFqdn, "-addext", "subjectAltName=DNS:" + kFqdn + ",DNS:*." + kFqdn,
                    "-keyout", conf + "/certs/pbx_key.key", "-out", conf + "/certs/pbx_cert.crt"},
                   Capture::kCombined);
    if (!cert.status) {
      return "openssl: " + cert.output;
    }

    sandbox.Bind(conf, "/etc/apache2");
    sandbox.Overlay("/var/lib/apache2");  // the site tools' own records
    sandbox.Fqdn(kFqdn);
    sandbox.StandIn("/usr/bin/systemctl", kSystemctl);
    RunOutput modules =
        sandbox.Exec({"a2enmod", "-q", "rewrite", "proxy", "proxy_http", "proxy_wstunnel", "ssl"});
    if (modules.status != 0) {
      return "a2enmod: " + modules.out + modules.err;
    }
    return "";
  }

  std::string StartBackend() {
    std::string out = sandbox.dir() + "/backend.out";
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> words{"python3", kBackend, "serve", kContainerIp};
    std::vector<char*> argv;
    for (auto& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&backend_, "python3", &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      backend_ = -1;
      return "cannot start the backend";
    }
    if (!Eventually([&] { return Slurp(out) == "ready\n"; })) {
      return "backend not ready: " + Slurp(out);
    }
    return "";
  }

  bool started_ = false;
  pid_t backend_ = -1;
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
    ASSERT_EQ(::access(Site().c_str(), F_OK), -1) << "a previous test left the site";
  }
  void TearDown() override {
    if (problem_.empty() && ::access(Site().c_str(), F_OK) == 0) {
      Tool({"httpcfg", "del", "web1"});
      Reload();
    }
  }

  RunOutput Tool(const std::vector<std::string>& args) const { return world_->sandbox.Run(args); }
  std::string Site() const { return world_->conf + "/sites-available/container-web1.conf"; }
  std::string EnabledSite() const { return world_->conf + "/sites-enabled/container-web1.conf"; }

  void ExpectConfigtestPasses() const {
    RunOutput test = world_->sandbox.Exec({"apache2ctl", "configtest"});
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_THAT(test.err, HasSubstr("Syntax OK"));
  }

  // systemctl reload apache2, then waits until Apache has read its
  // configuration anew.
  void Reload() const {
    int generation = world_->Generations();
    RunOutput reload = world_->sandbox.Exec({"/bin/systemctl", "reload", "apache2"});
    ASSERT_EQ(reload.status, 0) << reload.err;
    ASSERT_TRUE(Eventually([&] { return world_->Generations() > generation; }))
        << Slurp(world_->ErrorLog());
  }

  // "CODE REDIRECT" of a plain HTTP request for the tenant domain.
  static std::string HttpAnswer(const std::string& path) {
    return Output(
        RunProcess("curl",
                   {"-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "--max-time",
                    "10", "--resolve", kDomain + ":80:127.0.0.1", "http://" + kDomain + path},
                   Capture::kStdout));
  }
  // The body of an HTTPS request for the tenant domain, its certificate
  // checked against the host's.
  static std::string HttpsBody(const std::string& path) {
    return Output(
        RunProcess("curl",
                   {"-sS", "--max-time", "10", "--cacert", world_->conf + "/certs/pbx_cert.crt",
                    "--resolve", kDomain + ":443:127.0.0.1", "https://" + kDomain + path},
                   Capture::kStdout));
  }
  static std::string WebSocketAnswer(const std::string& message) {
    return Output(RunProcess("python3",
                             {kBackend, "ws", "127.0.0.1", "443", kDomain, "/amiserv/ws",
                              world_->conf + "/certs/pbx_cert.crt", message},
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
  for (const auto& entry : fs::directory_iterator(world_->conf + "/sites-available")) {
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

}  // namespace
}  // namespace zarn::testing
