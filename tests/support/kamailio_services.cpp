#include "tests/support/kamailio_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

constexpr const char* kSchemaDir = "/usr/share/kamailio/mysql";

bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Starts a daemon in the foreground with its output in `log`; it gets
// SIGTERM should this process die first, so nothing outlives the tests.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::vector<std::string>& extra_env) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) {
    ::_exit(127);
  }
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  for (const auto& entry : extra_env) {
    ::putenv(const_cast<char*>(entry.c_str()));
  }
  std::vector<char*> args;
  for (const auto& word : argv) {
    args.push_back(const_cast<char*>(word.c_str()));
  }
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

bool Alive(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

void Terminate(pid_t& pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
}

std::string Tail(const std::string& path) {
  std::string text = Slurp(path);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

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
  if (running) {
    return true;
  }
  auto* services = new KamailioServices;
  if (!services->DoStart(why, also_listen, reload_limit, tenant_networks)) {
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
  for (const char* program : {"/usr/bin/mariadb-install-db", "/usr/sbin/mariadbd",
                              "/usr/bin/mariadb", "/usr/sbin/kamailio", "/usr/sbin/kamcmd"}) {
    if (!Exists(program)) {
      *why = std::string(program) + " is not installed (tests/setup/db.sh installs it)";
      return false;
    }
  }
  if (!Exists(std::string(kSchemaDir) + "/dialplan-create.sql")) {
    *why = std::string(kSchemaDir) + " is missing (package kamailio-mysql-modules)";
    return false;
  }
  std::string templ = fs::temp_directory_path().string() + "/zarn-kamailio-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    *why = "mkdtemp failed";
    return false;
  }
  dir_ = templ;
  ::chmod(dir_.c_str(), 0755);
  // Each socket sits alone in a directory that a sandbox binds over the
  // directory the tool looks in.
  fs::create_directories(dir_ + "/run-mysqld");
  fs::create_directories(dir_ + "/run-kamailio");
  // MariaDB names its temporary tables by process and counter: two servers
  // made at once with one temporary directory take each other's files.
  fs::create_directories(dir_ + "/tmp");
  mysql_socket_ = dir_ + "/run-mysqld/mysqld.sock";
  ctl_socket_ = dir_ + "/run-kamailio/kamailio_ctl";

  // MariaDB: a data directory of its own, no TCP, root over the socket.
  auto installed = RunProcess(
      "/usr/bin/mariadb-install-db",
      {"--no-defaults", "--datadir=" + dir_ + "/data", "--user=root",
       "--auth-root-authentication-method=socket", "--skip-test-db", "--tmpdir=" + dir_ + "/tmp"},
      Capture::kCombined);
  if (!installed.status) {
    *why = "mariadb-install-db failed: " + installed.output;
    return false;
  }
  mariadbd_ = Spawn({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + dir_ + "/data",
                     "--socket=" + mysql_socket_, "--skip-networking", "--user=root",
                     "--pid-file=" + dir_ + "/mariadbd.pid", "--tmpdir=" + dir_ + "/tmp",
                     "--innodb-buffer-pool-size=256M"},
                    dir_ + "/mariadbd.log", {});
  auto admin =
      mysql::Connection::Create({.socket = mysql_socket_, .user = "root", .database = "mysql"});
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    if (!Alive(mariadbd_)) {
      mariadbd_ = -1;
      *why = "mariadbd ended: " + Tail(dir_ + "/mariadbd.log");
      return false;
    }
    if (Exists(mysql_socket_) && admin->Ping()) {
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!up) {
    *why = "mariadbd never answered: " + Tail(dir_ + "/mariadbd.log");
    return false;
  }

  // Kamailio's own schema, as `kamdbctl create` would load it, and what the
  // shipped configuration serves DID numbers from (tests/setup/lib/services.sh).
  const std::string services_sh = std::string(ZARN_SOURCE_DIR) + "/tests/setup/lib/services.sh";
  auto schema =
      RunProcess("/bin/bash",
                 {"-c", "source \"$0\" && kamailio_database '' \"$1\"", services_sh, mysql_socket_},
                 Capture::kCombined);
  if (!schema.status) {
    *why = "creating the kamailio database failed: " + schema.output;
    return false;
  }
  db_.emplace(*mysql::Connection::Create(
      {.socket = mysql_socket_, .user = "root", .database = "kamailio"}));
  if (auto pinged = db_->Ping(); !pinged) {
    *why = pinged.error().message;
    return false;
  }

  // The shipped configuration (tests/setup/lib/services.sh), at its default
  // reload rate limit unless told otherwise. A request that came in on
  // loopback leaves for a container from the socket on the bridge (mhomed).
  sip_port_ = FreeUdpPort();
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
  kamailio_ = Spawn({"/usr/sbin/kamailio", "-f", dir_ + "/kamailio.cfg", "-DD", "-E", "-m", "64",
                     "-M", "8", "-P", dir_ + "/kamailio.pid", "-Y", dir_ + "/run-kamailio"},
                    dir_ + "/kamailio.log", {"MYSQL_UNIX_PORT=" + mysql_socket_});
  for (int i = 0; i < 100; ++i) {
    if (!Alive(kamailio_)) {
      kamailio_ = -1;
      *why = "kamailio ended: " + Tail(dir_ + "/kamailio.log");
      return false;
    }
    if (Exists(ctl_socket_) &&
        RunProcess("/usr/sbin/kamcmd", {"-s", "unixs:" + ctl_socket_, "core.version"},
                   Capture::kNone)
            .status) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *why = "kamailio never answered on its control socket: " + Tail(dir_ + "/kamailio.log");
  return false;
}

void KamailioServices::DoStop() {
  db_.reset();
  Terminate(kamailio_);
  Terminate(mariadbd_);
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

mysql::Connection& KamailioServices::Db() {
  return *db_;
}

void KamailioServices::BindInto(Sandbox& sandbox, bool real_kamcmd) const {
  sandbox.Bind(dir_ + "/run-mysqld", "/var/run/mysqld");
  if (real_kamcmd) {
    sandbox.Bind(dir_ + "/run-kamailio", "/var/run/kamailio");
  }
}

void KamailioServices::Exec(const std::string& sql, std::initializer_list<mysql::Param> params) {
  auto statement = mysql::Statement::Prepare(Db(), sql);
  ASSERT_TRUE(statement) << sql << ": " << statement.error().message;
  auto executed = statement->Execute(params);
  ASSERT_TRUE(executed) << sql << ": " << executed.error().message;
}

std::vector<Row> KamailioServices::Query(const std::string& sql,
                                         std::initializer_list<mysql::Param> params) {
  std::vector<Row> rows;
  auto statement = mysql::Statement::Prepare(Db(), sql);
  EXPECT_TRUE(statement) << sql << ": " << statement.error().message;
  if (!statement) {
    return rows;
  }
  auto executed = statement->Execute(params);
  EXPECT_TRUE(executed) << sql << ": " << executed.error().message;
  for (;;) {
    auto next = statement->Next();
    EXPECT_TRUE(next) << sql << ": " << next.error().message;
    if (!next || !*next) {
      return rows;
    }
    Row row;
    for (size_t i = 0; i < statement->column_count(); ++i) {
      row.push_back(statement->IsNull(i) ? "NULL" : std::string(*statement->Text(i)));
    }
    rows.push_back(std::move(row));
  }
}

void KamailioServices::ResetTables() {
  for (const char* table : {"domain", "domain_attrs", "dispatcher", "dialplan"}) {
    auto done = Db().Exec(std::string("TRUNCATE TABLE ") + table);
    ASSERT_TRUE(done) << done.error().message;
  }
  // The tool's record of its reloads and of its tenants goes too; the tool
  // makes them anew.
  auto dropped = Db().Exec(
      "DROP TABLE IF EXISTS zarn_reload, zarn_reload_did, zarn_tenant, zarn_did_given, "
      "zarn_address");
  ASSERT_TRUE(dropped) << dropped.error().message;
}

std::string KamailioServices::Kamcmd(const std::vector<std::string>& args) const {
  std::vector<std::string> words{"-s", "unixs:" + ctl_socket_};
  words.insert(words.end(), args.begin(), args.end());
  return RunProcess("/usr/sbin/kamcmd", words, Capture::kStdout).output;
}

std::vector<std::string> KamailioServices::ClientCommand() const {
  return {"/usr/bin/mariadb", "--no-defaults", "-S", mysql_socket_, "kamailio"};
}

void KamailioEnvironment::SetUp() {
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

std::string SipListener::Receive(int seconds) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) != 1) {
    return "";
  }
  char buffer[65536];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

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
