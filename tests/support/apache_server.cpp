/*
 * Runs a private Apache inside a Sandbox and queries it with curl. Start first has
 * MakeConfiguration fill conf_, since the pid file, error log and certificate all lie under it,
 * and then launches the daemon through apache2ctl. Progress is read from the error log:
 * Generations counts its start messages, and Start and WaitForGeneration poll that count through
 * Eventually. The request methods run curl in the test process with the host name pinned to
 * address_. Stop, which the destructor also calls, ends the daemon.
 */
#include "tests/support/apache_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/util/process.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

// What Debian's apache2 unit does for "systemctl reload apache2"; PID 1 is
// not systemd on the test machines.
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

// Polls up to 200 times with 50 ms pauses, so about ten seconds plus the time spent in done. The
// check after the loop catches a condition that came true during the last pause.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Whether the process still runs; reaps it if it is our child and ended.
bool Running(pid_t pid) {
  // Zero and negative ids mean process groups to waitpid and kill. An empty pid file gives 0
  // through strtol, and kill(0, 0) would then report the test's own group as running.
  if (pid <= 0) {
    return false;
  }
  ::waitpid(pid, nullptr, WNOHANG);
  // Signal 0 delivers nothing and only tests whether the process exists. An unreaped zombie still
  // exists, so the waitpid has to come first.
  return ::kill(pid, 0) == 0;
}

// A failed run keeps what was printed and adds the error in brackets, so a failed comparison shows
// the cause.
std::string Output(const ProcessResult& run) {
  return run.status ? run.output : run.output + "[" + run.status.error().message + "]";
}

// The host's default HTTPS site, from scripts/.
constexpr const char* kDefaultHttpsSite = "000-default-https.conf";

}  // namespace

// The sandbox is held by reference and must outlive this object, because the destructor may still
// run apache2ctl in it.
ApacheServer::ApacheServer(Sandbox& sandbox, std::string address, std::string fqdn)
    : sandbox_(sandbox), address_(std::move(address)), fqdn_(std::move(fqdn)) {}

ApacheServer::~ApacheServer() {
  Stop();
}

std::string ApacheServer::Start() {
  if (::geteuid() != 0 || !fs::exists("/usr/sbin/apache2") || !LookPath("curl") ||
      !LookPath("openssl")) {
    return "needs root, apache2, curl and openssl (tests/setup/apache.sh)";
  }
  if (std::string problem = MakeConfiguration(); !problem.empty()) {
    return problem;
  }
  // Apache's starter leaves; as the daemon's new parent the test reaps it.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return "cannot become a subreaper";
  }
  RunOutput start = sandbox_.Exec({"apache2ctl", "start"});
  // Set before the result is checked, so that Stop also clears up after a start that failed
  // halfway.
  started_ = true;
  // The starter's exit status does not show that the daemon serves; its first log message does.
  if (start.status != 0 || !Eventually([&] { return Generations() == 1; })) {
    return "Apache does not start: " + start.out + start.err + Slurp(ErrorLog());
  }
  return "";
}

void ApacheServer::Stop() {
  if (!started_) {
    return;
  }
  started_ = false;
  // Read before the stop command, because Apache removes its pid file on the way out.
  pid_t pid =
      static_cast<pid_t>(std::strtol(Slurp(conf_ + "/run/apache2.pid").c_str(), nullptr, 10));
  sandbox_.Exec({"apache2ctl", "stop"});
  // SIGKILL is the fallback after about ten seconds. The test for a positive pid matters because
  // kill with 0 would hit the test's own process group.
  if (!Eventually([&] { return !Running(pid); }) && pid > 0) {
    ::kill(-pid, SIGKILL);  // Apache leads its own process group
    // Waits again so that the killed daemon is reaped.
    Eventually([&] { return !Running(pid); });
  }
}

std::string ApacheServer::MakeConfiguration() {
  conf_ = sandbox_.dir() + "/apache2";
  std::error_code error;
  // Links stay links: Debian's enabled modules are relative links into mods-available, which then
  // resolve inside the copy.
  fs::copy("/etc/apache2", conf_, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
           error);
  if (error) {
    return "cannot copy /etc/apache2: " + error.message();
  }
  Spit(conf_ + "/ports.conf", "Listen " + address_ + ":80\n<IfModule ssl_module>\n\tListen " +
                                  address_ + ":443\n</IfModule>\n");
  // The sites a host should have and no others: Debian's default site on
  // port 80 and the default HTTPS site that keeps stray names away from the
  // tenants. The host's own tenants (a demo's, say) are not copied.
  for (const char* dir : {"/sites-enabled", "/sites-available"}) {
    for (const auto& entry : fs::directory_iterator(conf_ + dir)) {
      std::string name = entry.path().filename().string();
      // Every enabled site goes, but among the available ones just the container- files:
      // container-web1.conf is removed, while 000-default.conf stays for a2ensite below.
      if (std::string(dir) == "/sites-enabled" || name.starts_with("container-")) {
        fs::remove(entry.path(), error);
      }
    }
  }
  fs::copy_file(std::string(ZARN_SOURCE_DIR) + "/scripts/" + kDefaultHttpsSite,
                conf_ + "/sites-available/" + kDefaultHttpsSite,
                fs::copy_options::overwrite_existing, error);
  if (error) {
    return "cannot copy the default HTTPS site: " + error.message();
  }
  // Run, lock and log files inside the copy, not under /var.
  std::ofstream(conf_ + "/envvars", std::ios::app)
      << "export APACHE_RUN_DIR=" << conf_ << "/run\n"
      << "export APACHE_PID_FILE=" << conf_ << "/run/apache2.pid\n"
      << "export APACHE_LOCK_DIR=" << conf_ << "/lock\n"
      << "export APACHE_LOG_DIR=" << conf_ << "/log\n";
  // Apache does not create a missing log directory.
  fs::create_directories(conf_ + "/log");
  fs::create_directories(conf_ + "/certs");
  // Self-signed, so curl can take the certificate itself as its CA file. For pbx.example.net the
  // wildcard covers web1.pbx.example.net, but not a name one level deeper.
  auto cert =
      RunProcess("openssl",
                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj",
                  "/CN=" + fqdn_, "-addext", "subjectAltName=DNS:" + fqdn_ + ",DNS:*." + fqdn_,
                  "-keyout", conf_ + "/certs/pbx_key.key", "-out", conf_ + "/certs/pbx_cert.crt"},
                 Capture::kCombined);
  if (!cert.status) {
    return "openssl: " + cert.output;
  }

  // These come before the first Exec: a2enmod and a2ensite write links under /etc/apache2, which
  // must be the copy by then.
  sandbox_.Bind(conf_, "/etc/apache2");
  sandbox_.Overlay("/var/lib/apache2");  // the site tools' own records
  sandbox_.Fqdn(fqdn_);
  sandbox_.StandIn("/usr/bin/systemctl", kSystemctl);
  RunOutput modules =
      sandbox_.Exec({"a2enmod", "-q", "rewrite", "proxy", "proxy_http", "proxy_wstunnel", "ssl"});
  if (modules.status != 0) {
    return "a2enmod: " + modules.out + modules.err;
  }
  std::vector<std::string> sites{"a2ensite", "-q", kDefaultHttpsSite};
  // a2ensite fails for a site it cannot find, so this one is named only if the host has it.
  if (fs::exists(conf_ + "/sites-available/000-default.conf")) {
    sites.push_back("000-default.conf");
  }
  RunOutput enabled = sandbox_.Exec(sites);
  if (enabled.status != 0) {
    return "a2ensite: " + enabled.out + enabled.err;
  }
  return "";
}

int ApacheServer::Generations() const {
  std::string log = Slurp(ErrorLog());
  int count = 0;
  // The message appears once at the start and once after each graceful reload, so a start and two
  // reloads give 3.
  for (size_t at = log.find("resuming normal operations"); at != std::string::npos;
       at = log.find("resuming normal operations", at + 1)) {
    ++count;
  }
  return count;
}

// Take the count before triggering the reload; taken afterwards, it may already include the new
// generation and the wait would run out.
bool ApacheServer::WaitForGeneration(int generation) const {
  return Eventually([&] { return Generations() > generation; });
}

std::string ApacheServer::ConfigTest() const {
  RunOutput test = sandbox_.Exec({"apache2ctl", "configtest"});
  // Apache writes the verdict to stderr. Warnings beside a passing verdict are dropped.
  if (test.status == 0 && test.err.find("Syntax OK") != std::string::npos) {
    return "";
  }
  return test.out + test.err;
}

// Redirects are reported, not followed. An answer without one keeps the separating space, as in
// "200 ".
std::string ApacheServer::HttpAnswer(const std::string& host, const std::string& path) const {
  return Output(
      RunProcess("curl",
                 {"-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "--max-time", "10",
                  "--resolve", host + ":80:" + address_, "http://" + host + path},
                 Capture::kStdout));
}

std::string ApacheServer::HttpsAnswer(const std::string& host) const {
  // The status code goes on a line of its own after the body, where the split below finds it.
  std::vector<std::string> args{"-sS", "--max-time", "10", "-w", "\n%{http_code}"};
  if (host.empty()) {
    // No name the certificate could match.
    args.insert(args.end(), {"--insecure", "https://" + address_ + "/"});
  } else {
    args.insert(args.end(), {"--cacert", conf_ + "/certs/pbx_cert.crt", "--resolve",
                             host + ":443:" + address_, "https://" + host + "/"});
  }
  ProcessResult run = RunProcess("curl", args, Capture::kStdout);
  if (!run.status) {
    return Output(run);
  }
  // The last newline is the one before the code, since the body may hold others: "a\nb\n200"
  // becomes "200 a\nb".
  size_t split = run.output.rfind('\n');
  return run.output.substr(split + 1) + " " + run.output.substr(0, split);
}

// The status code is not looked at: curl treats a 404 page as success here and its body is
// returned.
std::string ApacheServer::HttpsBody(const std::string& host, const std::string& path) const {
  return Output(RunProcess("curl",
                           {"-sS", "--max-time", "10", "--cacert", conf_ + "/certs/pbx_cert.crt",
                            "--resolve", host + ":443:" + address_, "https://" + host + path},
                           Capture::kStdout));
}

}  // namespace zarn::testing
