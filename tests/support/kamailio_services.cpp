/*
 * Runs one private MariaDB and one Kamailio reading from it for a test program, with small UDP
 * helpers to exchange SIP messages. KamailioEnvironment enters a private network namespace and
 * calls Start, which publishes a new object in `running` only once DoStart has seen Kamailio
 * answer on its control socket. On failure DoStop clears away whatever had come up, and `failure`
 * keeps the reason for the tests to show.
 */
#include "tests/support/kamailio_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "common/util/process.h"
#include "tests/support/network.h"

namespace zarn::testing {
namespace fs = std::filesystem;

namespace {

KamailioServices* running = nullptr;
std::string failure = "not started";

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The zeroed address holds port 0, so the kernel picks an unused port and getsockname reads it
// back. The socket is closed so that Kamailio can bind the port itself.
int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::mt19937& Random() {
  static std::mt19937 engine{std::random_device{}()};
  return engine;
}

}  // namespace

KamailioServices* KamailioServices::Get() {
  return running;
}
const std::string& KamailioServices::start_failure() {
  return failure;
}

bool KamailioServices::Start(std::string* why, const std::vector<std::string>& also_listen,
                             bool reload_limit, const std::vector<std::string>& tenant_networks) {
  // A second call reports success and ignores its arguments, so other listeners or tenant networks
  // need a Stop first.
  if (running) {
    return true;
  }
  auto* services = new KamailioServices;
  if (!services->DoStart(why, also_listen, reload_limit, tenant_networks)) {
    // DoStart can give up with the directory made and the database already up, so the normal
    // teardown runs before the object goes.
    services->DoStop();
    delete services;
    failure = *why;
    return false;
  }
  running = services;
  return true;
}

void KamailioServices::Stop() {
  if (running) {
    running->DoStop();
    delete running;
    running = nullptr;
  }
}

bool KamailioServices::DoStart(std::string* why, const std::vector<std::string>& also_listen,
                               bool reload_limit, const std::vector<std::string>& tenant_networks) {
  if (std::string missing = Missing({"/usr/sbin/kamailio", "/usr/sbin/kamcmd"}); !missing.empty()) {
    *why = missing;
    return false;
  }
  std::string templ = fs::temp_directory_path().string() + "/zarn-kamailio-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    *why = "mkdtemp failed";
    return false;
  }
  // Set only after mkdtemp has filled in the XXXXXX, so DoStop never removes a path that was not
  // made here. mkdtemp gives mode 0700; the chmod lets other users' processes in.
  dir_ = templ;
  ::chmod(dir_.c_str(), 0755);
  // Each socket sits alone in a directory that a sandbox binds over the
  // directory the tool looks in.
  fs::create_directories(dir_ + "/run-kamailio");
  ctl_socket_ = dir_ + "/run-kamailio/kamailio_ctl";

  if (auto started = PrivateMariaDb::Start({.dir = dir_,
                                            .server_flags = {"--innodb-buffer-pool-size=256M"},
                                            .answer_within = std::chrono::seconds(30),
                                            .clean_shutdown = true});
      !started) {
    *why = started.error();
    return false;
  }
  const std::string services_sh = std::string(ZARN_SOURCE_DIR) + "/tests/setup/lib/services.sh";

  // The shipped configuration (tests/setup/lib/services.sh), at its default
  // reload rate limit unless told otherwise. A request that came in on
  // loopback leaves for a container from the socket on the bridge (mhomed).
  sip_port_ = FreeUdpPort();
  // With `bash -c` the word after the script becomes $0 and the rest become "$@". So services.sh
  // is the file sourced, and every word appended below reaches kamailio_proxy_cfg as one argument,
  // without quoting of its own.
  std::vector<std::string> words = {"-c", "source \"$0\" && kamailio_proxy_cfg \"$@\"",
                                    services_sh};
  words.insert(words.end(),
               {"--log-stderr", "--children", "1", "--did-hash-size", "10", "--ctl",
                "unix:" + ctl_socket_, "--listen", fmt::format("udp:{}:{}", sip_host_, sip_port_)});
  for (const auto& socket : also_listen) {
    words.insert(words.end(), {"--listen", socket});
  }
  for (const auto& network : tenant_networks) {
    words.insert(words.end(), {"--tenant-network", network});
  }
  if (!reload_limit) {
    words.insert(words.end(), {"--modparam", "modparam(\"dispatcher\", \"reload_delta\", 0)",
                               "--modparam", "modparam(\"dialplan\", \"reload_delta\", 0)"});
  }
  auto made = RunProcess("/bin/bash", words, Capture::kStdout);
  if (!made.status) {
    *why = "kamailio_proxy_cfg failed: " + made.status.error().message;
    return false;
  }
  const std::string cfg = made.output;
  Spit(dir_ + "/kamailio.cfg", cfg);
  // The database client library finds the private server through this.
  kamailio_ =
      SpawnDaemon({"/usr/sbin/kamailio", "-f", dir_ + "/kamailio.cfg", "-DD", "-E", "-m", "64",
                   "-M", "8", "-P", dir_ + "/kamailio.pid", "-Y", dir_ + "/run-kamailio"},
                  dir_ + "/kamailio.log", {"MYSQL_UNIX_PORT=" + mysql_socket()});
  // Up to 100 rounds with pauses of 100 ms: about ten seconds plus the time the kamcmd calls take.
  // A Kamailio that dies ends the wait at once.
  for (int i = 0; i < 100; ++i) {
    if (!DaemonAlive(kamailio_)) {
      kamailio_ = -1;
      *why = "kamailio ended: " + LogTail(dir_ + "/kamailio.log");
      return false;
    }
    // The socket file alone does not prove that Kamailio is ready, so core.version must be
    // answered too. Testing for the file first spares a kamcmd run that could only fail.
    if (Exists(ctl_socket_) &&
        RunProcess("/usr/sbin/kamcmd", {"-s", "unixs:" + ctl_socket_, "core.version"},
                   Capture::kNone)
            .status) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *why = "kamailio never answered on its control socket: " + LogTail(dir_ + "/kamailio.log");
  return false;
}

// Kamailio ends before the database it reads, and the directory goes last. The log text in a
// failure message survives because DoStart copied it with LogTail. The error code keeps remove_all
// from throwing.
void KamailioServices::DoStop() {
  EndDaemon(kamailio_, SIGTERM);
  PrivateMariaDb::Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

void KamailioServices::BindInto(Sandbox& sandbox, bool real_kamcmd) const {
  sandbox.Bind(dir_ + "/run-mysqld", "/var/run/mysqld");
  if (real_kamcmd) {
    sandbox.Bind(dir_ + "/run-kamailio", "/var/run/kamailio");
  }
}

std::string KamailioServices::Kamcmd(const std::vector<std::string>& args) const {
  std::vector<std::string> words{"-s", "unixs:" + ctl_socket_};
  words.insert(words.end(), args.begin(), args.end());
  return RunProcess("/usr/sbin/kamcmd", words, Capture::kStdout).output;
}

std::vector<std::string> KamailioServices::ClientCommand() const {
  // The mariadb client accepts --no-defaults only as its first option; it keeps the machine's
  // option files from changing the connection.
  return {"/usr/bin/mariadb", "--no-defaults", "-S", mysql_socket(), "kamailio"};
}

void KamailioEnvironment::SetUp() {
  // The namespace has to come first, because the servers started later inherit it from this
  // process. A problem here is stored directly, as Start is not reached.
  if (std::string problem = EnterPrivateNetwork(); !problem.empty()) {
    failure = problem;
    return;
  }
  std::string why;
  // Requests from this network are a tenant's (tests/db/tenant_sip_test.cpp);
  // the tier's other requests come from 127.0.0.1, a carrier's.
  KamailioServices::Start(&why, {}, /*reload_limit=*/true, {"127.254.0.0/16"});
}

void KamailioEnvironment::TearDown() {
  KamailioServices::Stop();
}

// ---- SIP ----

SipListener::SipListener(const std::string& address, int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  // When the port is taken or the address cannot be bound, fd_ goes back to -1, which ok() reports
  // and the destructor leaves alone.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SipListener::~SipListener() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// poll takes milliseconds, so 5 seconds become 5000. A timeout, a poll error and an empty datagram
// all give "". After a failed bind, poll skips the negative descriptor and the full time passes
// first.
std::string SipListener::Receive(int seconds) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) != 1) {
    return "";
  }
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no message is cut.
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// Binds before it builds the message, because the Via header must name the port the kernel chose.
void SendSipRequest(const std::string& host, int port, const std::string& method,
                    const std::string& request_uri) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  auto tag = std::to_string(Random()());
  std::string message = fmt::format(
      "{0} {1} SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:{2};branch=z9hG4bK{3}\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:tester@127.0.0.1>;tag={3}\r\n"
      "To: <{1}>\r\n"
      "Call-ID: {3}@127.0.0.1\r\n"
      "CSeq: 1 {0}\r\n"
      "Content-Length: 0\r\n\r\n",
      method, request_uri, ntohs(local.sin_port), tag);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

std::string RandomLoopbackAddress() {
  std::uniform_int_distribution<int> octet(2, 250);
  return fmt::format("127.{}.{}.{}", octet(Random()), octet(Random()), octet(Random()));
}

}  // namespace zarn::testing
