// The service with several fronts, against the real programs:
// tests/setup/ha.sh builds it once per run in namespaces of its own (a
// three-node MariaDB Galera cluster n1-n3, two fronts f1 and f2 with
// Kamailio, Apache, sshd and keepalived's floating address, a carrier, and
// the two-member LXD cluster of tests/setup/cluster.sh, all on one private
// bridge) and takes it down at the end. The test process stays in the host's
// namespaces and binds nothing: every command runs "on" a front, the carrier
// or a node through `ha.sh run`, every SIP probe leaves from the carrier.
//
// The cases of the environment itself come first: each front is a host of
// the service, the floating address moves to f2 when f1 fails in each way
// keepalived must notice, a tenant is reached through either front, and the
// database cluster takes writes with a node down and refuses the clients of
// a node cut off from the others. Then the tool's: a run on either front
// leaves both serving the change, a front that fails is named and catches
// up, runs on both fronts at once never share a did or a tenant, and a
// database node that stops or is cut off loses nothing. Each case leaves the
// environment as it found it (f1 holding the address, three nodes Synced).
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/util/mysql.h"
#include "common/util/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/tenant_probes.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kSetup = std::string(ZARN_SOURCE_DIR) + "/tests/setup/ha.sh";
const std::string kWatch = std::string(ZARN_SOURCE_DIR) + "/tests/setup/sip-watch";
// The tier's directories; one that a killed run left is taken down first.
const std::string kDirPrefix = "zarn-ha-tier-";
const std::string kFqdn = "pbx.example.net";
const std::vector<std::string> kFronts = {"f1", "f2"};
const std::vector<std::string> kNodes = {"n1", "n2", "n3"};

// The environment of this run: DIR/env of ha.sh up.
struct Service {
  std::string dir;
  std::map<std::string, std::string> env;
  std::string problem = "not set up";
};
Service* ha = nullptr;

std::string Upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string Var(const std::string& name) {
  auto found = ha->env.find(name);
  return found == ha->env.end() ? "" : found->second;
}

std::string AddressOf(const std::string& name) {
  return Var(Upper(name) + "_ADDRESS");
}

// A shell-sourceable file of NAME=VALUE lines, values possibly in double quotes.
std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    env[line.substr(0, eq)] = value;
  }
  return env;
}

ProcessResult Ha(const std::vector<std::string>& args) {
  return RunProcess(kSetup, args, Capture::kCombined);
}

// A verb of ha.sh on this run's environment, e.g. Verb("front-stop", "f1").
ProcessResult Verb(const std::string& verb, const std::string& name) {
  ProcessResult run = Ha({verb, ha->dir, name});
  ha->env = ReadEnv(ha->dir + "/env");
  return run;
}

// A command in the namespaces of a front, the carrier or a node.
ProcessResult On(const std::string& name, const std::vector<std::string>& argv,
                 Capture capture = Capture::kCombined) {
  std::vector<std::string> args = {"run", ha->dir, name};
  args.insert(args.end(), argv.begin(), argv.end());
  return RunProcess(kSetup, args, capture);
}

// The kernel's start time of a process (field 22 of its stat), "" when it
// does not run: ended, or a zombie not reaped yet.
std::string StartTime(pid_t pid) {
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(") ");
  if (paren == std::string::npos) {
    return "";
  }
  std::istringstream fields(stat.substr(paren + 2));
  std::string state;
  std::string field;
  fields >> state;
  for (int i = 1; i < 20 && fields >> field; ++i) {
  }
  return state == "Z" ? "" : field;
}

// A directory of an earlier run is taken down unless the run that made it
// still runs (another checkout's tier, say).
void TakeDownLeftovers() {
  for (const auto& entry : fs::directory_iterator("/var/tmp")) {
    if (!entry.path().filename().string().starts_with(kDirPrefix)) {
      continue;
    }
    std::istringstream owner(Slurp(entry.path().string() + "/owner"));
    pid_t pid = 0;
    std::string started;
    owner >> pid >> started;
    if (pid > 0 && !started.empty() && StartTime(pid) == started) {
      continue;
    }
    Ha({"down", entry.path().string()});
  }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class TierEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ha = new Service;
    if (::geteuid() != 0) {
      ha->problem = "needs root";
      return;
    }
    for (const char* program :
         {"/usr/bin/lxd", "/usr/sbin/keepalived", "/usr/sbin/sshd", "/usr/sbin/mariadbd",
          "/usr/lib/galera/libgalera_smm.so", "/usr/sbin/kamailio", "/usr/sbin/apache2"}) {
      if (!fs::exists(program)) {
        ha->problem = std::string(program) + " is missing (tests/setup/ha.sh install)";
        return;
      }
    }
    TakeDownLeftovers();
    // On disk, not tmpfs: the LXD pool holds whole root file systems.
    std::string path = "/var/tmp/" + kDirPrefix + "XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      ha->problem = "cannot make a directory under /var/tmp";
      return;
    }
    ha->dir = path;
    Spit(ha->dir + "/owner", std::to_string(::getpid()) + " " + StartTime(::getpid()) + "\n");
    auto start = std::chrono::steady_clock::now();
    ProcessResult up = Ha({"up", ha->dir});
    std::printf("[ ha.sh up   ] %.1f s\n", SecondsSince(start));
    if (!up.status) {
      ha->problem = "tests/setup/ha.sh up failed: " + Output(up);
      return;
    }
    ha->env = ReadEnv(ha->dir + "/env");
    ha->problem.clear();
  }
  void TearDown() override {
    if (!ha->dir.empty()) {
      auto start = std::chrono::steady_clock::now();
      ProcessResult down = Ha({"down", ha->dir});
      std::printf("[ ha.sh down ] %.1f s\n", SecondsSince(start));
      EXPECT_TRUE(down.status) << Output(down);
    }
    delete ha;
    ha = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TierEnvironment);

// What tests/setup/sip-watch saw from the carrier: its summary line.
struct Watched {
  int sent = 0;
  int answered = 0;
  std::string first;  // the server of the first answer and of the last
  std::string last;
  int longest_gap_ms = -1;
  std::string output;
};

Watched Watch(const std::vector<std::string>& options) {
  const std::string floating = Var("FLOATING_ADDRESS");
  std::vector<std::string> argv = {"perl", kWatch, floating, "sip:watch@" + floating};
  argv.insert(argv.end(), options.begin(), options.end());
  Watched watched;
  watched.output = Output(On("carrier", argv));
  size_t at = watched.output.rfind("summary ");
  if (at == std::string::npos) {
    return watched;
  }
  std::istringstream words(watched.output.substr(at + 8));
  for (std::string word; words >> word;) {
    size_t eq = word.find('=');
    std::string key = word.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (key == "sent") {
      watched.sent = std::stoi(value);
    } else if (key == "answered") {
      watched.answered = std::stoi(value);
    } else if (key == "first") {
      watched.first = value;
    } else if (key == "last") {
      watched.last = value;
    } else if (key == "longest_gap_ms") {
      watched.longest_gap_ms = std::stoi(value);
    }
  }
  return watched;
}

std::string Master() {
  return Output(Ha({"master", ha->dir}));
}

// Until `done` holds, polled every 100 ms for at most `seconds`.
bool Eventually(int seconds, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// kamcmd on a front, at its default socket (its own Kamailio). A dispatcher
// or dialplan reload within reload_delta (5 s) of the last one is refused
// with "Ongoing reload": that one is tried again.
std::string Kamcmd(const std::string& front, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"kamcmd"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string reply;
  Eventually(10, [&] {
    reply = Output(On(front, argv));
    return reply.find("ngoing reload") == std::string::npos;
  });
  return reply;
}

// The mariadb client on a front, as the tool's database user with the
// password the front keeps for it; tab-separated rows, errors included.
std::string Sql(const std::string& front, const std::string& node, const std::string& sql) {
  static const std::string kClient =
      R"sh(exec mariadb -h "$1" -u zarn -p"$(cat /etc/zarn-lxc/database-password)" )sh"
      R"sh(-N -B kamailio -e "$2" 2>&1)sh";
  return Output(On(front, {"sh", "-c", kClient, "sql", AddressOf(node), sql}));
}

// As root over a node's own socket.
std::string RootSql(const std::string& node, const std::string& sql) {
  return Output(On(node, {"mariadb", "--defaults-file=" + Var(Upper(node) + "_CNF"), "-N", "-B",
                          "kamailio", "-e", sql}));
}

// Whether a session on the node holds the named lock.
bool LockUsed(const std::string& node, const std::string& lock) {
  return RootSql(node, "SELECT IS_USED_LOCK('" + lock + "') IS NOT NULL") == "1\n";
}

// The test takes a tenant's lock on n3 for `seconds` (the holder's answer in
// `holder`) and waits until n3 shows it held: a run on a front then holds
// the tenant on n1 and n2 and waits there for n3 (RunHoldsN1AndN2).
void HoldOnN3(const std::string& lock, int seconds, std::future<std::string>* holder) {
  *holder = std::async(std::launch::async, [lock, seconds] {
    return RootSql("n3",
                   "SELECT GET_LOCK('" + lock + "', 0), SLEEP(" + std::to_string(seconds) + ")");
  });
  ASSERT_TRUE(Eventually(10, [&] { return LockUsed("n3", lock); }));
}

// Whether, within 20 s, a run holds the lock on n1 and n2.
bool RunHoldsN1AndN2(const std::string& lock) {
  return Eventually(20, [&] { return LockUsed("n1", lock) && LockUsed("n2", lock); });
}

// A status variable of a node through a server-side prepared statement of
// the client library (mysql_stmt_prepare), as root over the node's socket.
std::string PreparedStatus(const std::string& node, const std::string& variable) {
  auto db = mysql::Connection::Create(
      {.socket = Var(Upper(node) + "_SOCKET"), .user = "root", .database = "mysql"});
  if (!db) {
    return db.error().message;
  }
  if (auto pinged = db->Ping(); !pinged) {
    return pinged.error().message;
  }
  auto status = mysql::Statement::Prepare(*db, "SHOW STATUS LIKE '" + variable + "'");
  if (!status) {
    return status.error().message;
  }
  if (auto executed = status->Execute(); !executed) {
    return executed.error().message;
  }
  auto row = status->Next();
  if (!row || !*row) {
    return row ? "no row" : row.error().message;
  }
  auto value = status->Text(1);
  std::string text = value ? std::string(*value) : value.error().message;
  status->Reset();
  return text;
}

// Runs its action when the scope ends, however it ends: a case that fails
// half-way still leaves the environment as it found it.
class Finally {
 public:
  explicit Finally(std::function<void()> action) : action_(std::move(action)) {}
  ~Finally() { action_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  std::function<void()> action_;
};

class HaTier : public ::testing::Test {
 protected:
  void SetUp() override { ZARN_SKIP_UNLESS(ha->problem.empty(), ha->problem); }
};

// ---- the fronts ------------------------------------------------------------

using Fronts = HaTier;

TEST_F(Fronts, EachFrontIsAHostOfTheService) {
  const std::string settings = "proxy_interface = " + Var("FRONT_INTERFACE") +
                               "\nproxy_address = " + Var("FLOATING_ADDRESS") +
                               "\nfronts = f1 f2\ndatabase_nodes = " + Var("DATABASE_NODES") +
                               "\ndatabase_user = zarn\ndatabase_password_file = "
                               "/etc/zarn-lxc/database-password\nstorage_pool = data\n";
  for (const std::string& front : kFronts) {
    SCOPED_TRACE(front);
    const std::string other = front == "f1" ? "f2" : "f1";
    EXPECT_EQ(Output(On(front, {"hostname"})), front + "\n");
    EXPECT_EQ(Output(On(front, {"hostname", "-f"})), kFqdn + "\n");
    // kamcmd's default socket is the front's own Kamailio: its main process.
    EXPECT_THAT(Output(On(front, {"kamcmd", "core.ps"})),
                StartsWith(Var("KAMAILIO_" + Upper(front) + "_PID") + "\nmain process"));
    // The other front by name, by key, its host key known.
    EXPECT_EQ(Output(On(front, {"ssh", "-o", "BatchMode=yes", other, "hostname"})), other + "\n");
    EXPECT_EQ(Output(On(front, {"cat", "/etc/zarn-lxc/zarn-lxc.conf"})), settings);
    EXPECT_EQ(Output(On(front, {"stat", "-c", "%a %U", "/etc/zarn-lxc/database-password"})),
              "600 root\n");
    for (const std::string& node : kNodes) {
      EXPECT_EQ(Sql(front, node, "SELECT COUNT(*) > 0 FROM version"), "1\n") << node;
    }
    EXPECT_EQ(Output(On(front, {"ls", "-A", "/run/zarn-lxc"})), "");
    // Apache answers with the service's certificate; a stray name gets the
    // default HTTPS site; the tool's reload works.
    EXPECT_EQ(Output(On(front, {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                                "/etc/apache2/certs/pbx_cert.crt", "--resolve",
                                "nobody." + kFqdn + ":443:" + AddressOf(front),
                                "https://nobody." + kFqdn + "/"})),
              "421");
    EXPECT_EQ(Output(On(front, {"systemctl", "reload", "apache2"})), "");
    // LXD: the member this front's client talks to.
    const std::string member = front == "f1" ? "m1" : "m2";
    EXPECT_THAT(Output(On(front, {"lxc", "query", "/1.0"})),
                HasSubstr("\"server_name\": \"" + member + "\""));
  }
}

TEST_F(Fronts, TheCarrierIsAnsweredThroughF1) {
  EXPECT_EQ(Master(), "f1\n");
  Watched watched = Watch({"--count", "5"});
  EXPECT_EQ(watched.answered, 5) << watched.output;
  EXPECT_EQ(watched.first, "f1") << watched.output;
  EXPECT_EQ(watched.last, "f1") << watched.output;
}

// ---- failover ----------------------------------------------------------------

struct Failure {
  const char* name;
  const char* verb;  // of ha.sh, on f1
};

void PrintTo(const Failure& failure, std::ostream* out) {
  *out << failure.name;
}

class Failover : public HaTier, public ::testing::WithParamInterface<Failure> {};

// The carrier probes every 20 ms while f1 fails; f2 answers after an
// outage (printed, not judged: timings belong to the benchmarks), and f1
// answers again once it is back.
TEST_P(Failover, F2AnswersUntilF1IsBack) {
  ASSERT_EQ(Master(), "f1\n");
  Finally back_anyway([] { Verb("front-start", "f1"); });
  auto watching = std::async(std::launch::async, [] {
    return Watch({"--every", "20", "--settle", "25", "--for", "30"});
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ProcessResult failed = Verb(GetParam().verb, "f1");
  Watched watched = watching.get();
  ASSERT_TRUE(failed.status) << Output(failed);
  if (watched.last == "f2") {
    std::printf("[ outage     ] %s on f1: f2 answered after %d ms without an answer\n",
                GetParam().name, watched.longest_gap_ms);
  } else {
    std::printf("[ outage     ] %s on f1: not answered again\n", GetParam().name);
  }
  EXPECT_EQ(watched.first, "f1") << watched.output;
  EXPECT_EQ(watched.last, "f2") << watched.output;
  EXPECT_EQ(Master(), "f2\n");

  ProcessResult back = Verb("front-start", "f1");
  ASSERT_TRUE(back.status) << Output(back);
  EXPECT_EQ(Master(), "f1\n");
  Watched after = Watch({"--count", "3"});
  EXPECT_EQ(after.answered, 3) << after.output;
  EXPECT_EQ(after.last, "f1") << after.output;
}

INSTANTIATE_TEST_SUITE_P(OnF1, Failover,
                         ::testing::Values(Failure{"keepalived stopped", "front-stop"},
                                           Failure{"link down", "front-kill-link"},
                                           Failure{"Kamailio stopped", "front-kamailio-stop"}),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                           std::string name;
                           for (const char* c = info.param.verb; *c; ++c) {
                             if (*c != '-') {
                               name += *c;
                             }
                           }
                           return name;
                         });

// ---- a tenant behind the floating address -------------------------------------

// A container of the test image stands in for a tenant: its rows are
// written by hand (the tool of one front would reload only that front), and
// both fronts load them.
TEST_F(Fronts, ATenantIsReachedThroughEitherFront) {
  const std::string name = "zarnh-" + std::to_string(::getpid());
  const std::string domain = name + "." + kFqdn;
  const std::string floating = Var("FLOATING_ADDRESS");
  ProcessResult launch = On("f1", {"lxc", "launch", "zarn-test", name, "--target", "m2"});
  Finally remove([&] {
    Verb("front-start", "f1");
    RootSql("n1",
            "DELETE FROM domain WHERE did = '901'; DELETE FROM domain_attrs WHERE did = "
            "'901'; DELETE FROM dispatcher WHERE setid = 901");
    for (const std::string& front : kFronts) {
      Kamcmd(front, {"domain.reload"});
      Kamcmd(front, {"dispatcher.reload"});
    }
    On("f1", {"lxc", "delete", "--force", name});
  });
  ASSERT_TRUE(launch.status) << Output(launch);
  std::string address;
  EXPECT_TRUE(Eventually(30, [&] {
    address =
        FirstWord(On("f1", {"lxc", "list", "-c", "4", "--format", "csv", "^" + name + "$"}).output);
    return !address.empty();
  }));
  ASSERT_FALSE(address.empty());
  EXPECT_EQ(RootSql("n1", "INSERT INTO domain (domain, did) VALUES ('" + domain +
                              "', '901'); INSERT INTO domain_attrs (did, name, type, value) "
                              "VALUES ('901', 'setid', 0, '901'); INSERT INTO dispatcher "
                              "(setid, destination, description) VALUES (901, 'sip:" +
                              address + ":5060', '" + name + " default')"),
            "");
  for (const std::string& front : kFronts) {
    EXPECT_EQ(Kamcmd(front, {"domain.reload"}), "") << front;
    EXPECT_EQ(Kamcmd(front, {"dispatcher.reload"}), "Ok. Dispatcher successfully reloaded.\n")
        << front;
  }
  EXPECT_TRUE(Eventually(15, [&] {
    return On("f1", {"lxc", "exec", name, "--", "systemctl", "is-active", "--quiet", "sip-sink"})
        .status.has_value();
  }));

  // The request reaches the tenant from the floating address (mhomed=0),
  // and its answer comes back the same way.
  auto reached = [&](const std::string& call_id) {
    SCOPED_TRACE(call_id);
    EXPECT_EQ(
        Output(On("carrier", {"perl", kSipSend, floating, "OPTIONS", "sip:" + domain, call_id})),
        "SIP/2.0 200 OK\n");
    std::string log = Output(On("f1", {"lxc", "exec", name, "--", "cat", kSipLog}));
    size_t at = log.find("Call-ID: " + call_id + "\r\n");
    ASSERT_NE(at, std::string::npos) << log;
    size_t begin = log.rfind("\n--\n", at);
    begin = begin == std::string::npos ? 0 : begin + 4;
    EXPECT_THAT(log.substr(begin), StartsWith(ForwardedFrom(floating, "OPTIONS", "sip:" + domain)));
  };
  reached("ha-through-f1");
  ProcessResult stopped = Verb("front-stop", "f1");
  ASSERT_TRUE(stopped.status) << Output(stopped);
  EXPECT_TRUE(Eventually(10, [] { return Master() == "f2\n"; }));
  reached("ha-through-f2");
}

// ---- the database cluster -------------------------------------------------------

using Galera = HaTier;

TEST_F(Galera, AStoppedNodeLeavesTwoThatTakeWrites) {
  ASSERT_EQ(Sql("f1", "n1", "CREATE TABLE zarn_ha_probe (id INT PRIMARY KEY, via CHAR(2))"), "");
  Finally drop([] { RootSql("n1", "DROP TABLE IF EXISTS zarn_ha_probe"); });
  ProcessResult stopped = Verb("node-stop", "n2");
  Finally start([] { Verb("node-start", "n2"); });
  ASSERT_TRUE(stopped.status) << Output(stopped);
  EXPECT_EQ(Var("MARIADBD_N2_PID"), "");
  EXPECT_EQ(Sql("f1", "n1", "SHOW STATUS LIKE 'wsrep_cluster_size'"), "wsrep_cluster_size\t2\n");
  EXPECT_EQ(Sql("f1", "n1", "INSERT INTO zarn_ha_probe VALUES (1, 'n1')"), "");
  EXPECT_EQ(Sql("f2", "n3", "INSERT INTO zarn_ha_probe VALUES (2, 'n3')"), "");
  for (const char* node : {"n1", "n3"}) {
    EXPECT_EQ(Sql("f1", node, "SELECT id, via FROM zarn_ha_probe ORDER BY id"), "1\tn1\n2\tn3\n")
        << node;
  }
  EXPECT_THAT(Sql("f1", "n2", "SELECT 1"), HasSubstr("ERROR 2002"));

  // Back, it has what the others took meanwhile.
  ProcessResult started = Verb("node-start", "n2");
  ASSERT_TRUE(started.status) << Output(started);
  EXPECT_EQ(Sql("f1", "n2", "SELECT id, via FROM zarn_ha_probe ORDER BY id"), "1\tn1\n2\tn3\n");
  EXPECT_EQ(Sql("f1", "n2", "SHOW STATUS LIKE 'wsrep_cluster_size'"), "wsrep_cluster_size\t3\n");
}

// n1 is the first node of both fronts' Kamailio. Cut off, it is non-Primary:
// its clients still connect and it still answers what needs no data (what a
// tool may use to tell a healthy node: its status, named locks, which are the
// node's own), but every read and write gets 1047. Kamailio reloads through
// the next node; healed, n1 has what the others took meanwhile.
TEST_F(Galera, AnIsolatedNodeRefusesItsClientsUntilHealed) {
  ProcessResult isolated = Verb("node-isolate", "n1");
  Finally heal([] { Verb("node-heal", "n1"); });
  ASSERT_TRUE(isolated.status) << Output(isolated);
  const std::string refused =
      "ERROR 1047 (08S01) at line 1: WSREP has not yet prepared node for application use";
  EXPECT_THAT(Sql("f1", "n1", "SELECT COUNT(*) FROM version"), HasSubstr(refused));
  EXPECT_THAT(Sql("f1", "n1", "INSERT INTO domain (domain, did) VALUES ('x.invalid', '902')"),
              HasSubstr(refused));
  EXPECT_EQ(Sql("f1", "n1", "SHOW STATUS LIKE 'wsrep_cluster_status'"),
            "wsrep_cluster_status\tnon-Primary\n");
  EXPECT_EQ(Sql("f1", "n1", "SELECT 1"), "1\n");
  EXPECT_EQ(Sql("f1", "n1", "SELECT GET_LOCK('zarn-ha', 1)"), "1\n");
  // SQL's PREPARE is refused, the protocol's prepared statement is not.
  EXPECT_THAT(Sql("f1", "n1", "PREPARE s FROM 'SHOW STATUS LIKE ''wsrep_cluster_status'''"),
              HasSubstr(refused));
  EXPECT_EQ(PreparedStatus("n1", "wsrep_cluster_status"), "non-Primary");

  EXPECT_EQ(Sql("f1", "n2", "INSERT INTO domain (domain, did) VALUES ('isolated.invalid', '902')"),
            "");
  for (const std::string& front : kFronts) {
    EXPECT_EQ(Kamcmd(front, {"domain.reload"}), "") << front;
    EXPECT_THAT(Kamcmd(front, {"domain.dump"}), HasSubstr("isolated.invalid")) << front;
    EXPECT_EQ(Kamcmd(front, {"dispatcher.reload"}), "Ok. Dispatcher successfully reloaded.\n")
        << front;
  }

  ProcessResult healed = Verb("node-heal", "n1");
  ASSERT_TRUE(healed.status) << Output(healed);
  EXPECT_EQ(Sql("f1", "n1", "SELECT did FROM domain WHERE domain = 'isolated.invalid'"), "902\n");
  EXPECT_EQ(Sql("f1", "n1", "DELETE FROM domain WHERE did = '902'"), "");
  for (const std::string& front : kFronts) {
    EXPECT_EQ(Kamcmd(front, {"domain.reload"}), "") << front;
  }
}

// ---- the tool on either front -------------------------------------------------

// The tool as an operator on a front runs it.
ProcessResult Tool(const std::string& front, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ZARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return On(front, argv);
}

std::string Text(const ProcessResult& run) {
  return run.output;
}

class ToolOnFronts : public HaTier {
 protected:
  static std::string Name(const std::string& suffix) { return "zarnha-" + suffix; }
  static std::string Domain(const std::string& name) { return name + "." + kFqdn; }

  static std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }
  static std::string Lxc(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"lxc"};
    argv.insert(argv.end(), args.begin(), args.end());
    return On("f1", argv, Capture::kStdout).output;
  }
  // A tenant's device as the tool leaves it on the cluster's fabric, from
  // LXD's configuration and from the member it runs on: the MAC filter and
  // the port isolation on (LXD's chain drops every other source MAC, the
  // bridge port is isolated), neither the IPv4 filter nor a pinned address
  // (which would cut it off the fabric's DHCP server at its next start).
  static void ExpectFabricNic(const std::string& name) {
    SCOPED_TRACE(name + "'s eth0");
    auto key = [&](const std::string& key) {
      return FirstLine(Lxc({"config", "device", "get", name, "eth0", key}));
    };
    EXPECT_EQ(key("security.mac_filtering"), "true");
    EXPECT_EQ(key("security.port_isolation"), "true");
    EXPECT_EQ(key("security.ipv4_filtering"), "");
    EXPECT_EQ(key("ipv4.address"), "");
    const std::string member =
        FirstLine(Lxc({"list", "-c", "L", "--format", "csv", "^" + name + "$"}));
    const std::string port = FirstLine(Lxc({"config", "get", name, "volatile.eth0.host_name"}));
    const std::string hwaddr = FirstLine(Lxc({"config", "get", name, "volatile.eth0.hwaddr"}));
    ASSERT_FALSE(port.empty()) << "not running";
    EXPECT_THAT(Output(On(member, {"bridge", "-d", "link", "show", "dev", port})),
                HasSubstr("isolated on"));
    EXPECT_THAT(
        Output(On(member, {"nft", "list", "chain", "bridge", "lxd", "fwd." + name + ".eth0"})),
        HasSubstr("iifname \"" + port + "\" ether saddr != " + hwaddr + " drop"));
  }

  // The tenant's address as LXD lists it ("" while it has none).
  static std::string Address(const std::string& name) {
    return FirstWord(
        On("f1", {"lxc", "list", "-c", "4", "--format", "csv", "^" + name + "$"}).output);
  }
  // Whether the front's Kamailio has loaded the tenant: its domain and its
  // destination.
  static bool Loaded(const std::string& front, const std::string& name,
                     const std::string& address) {
    return Kamcmd(front, {"domain.dump"}).find(Domain(name)) != std::string::npos &&
           Kamcmd(front, {"dispatcher.list"}).find("sip:" + address + ":5060") != std::string::npos;
  }
  // The tenant's page as the front's Apache serves it to a browser.
  static std::string Page(const std::string& front, const std::string& name) {
    return On(front,
              {"curl", "-sS", "--max-time", "5", "--cacert", "/etc/apache2/certs/pbx_cert.crt",
               "--resolve", Domain(name) + ":443:" + AddressOf(front),
               "https://" + Domain(name) + "/"},
              Capture::kStdout)
        .output;
  }
  // A SIP request from the carrier to the floating address: the final
  // reply's status line, and whether the tenant got it with the floating
  // address in Via.
  static std::string Sip(const std::string& name, const std::string& uri,
                         const std::string& call_id) {
    const std::string floating = Var("FLOATING_ADDRESS");
    std::string reply =
        Output(On("carrier", {"perl", kSipSend, floating, "OPTIONS", uri, call_id}));
    std::string log = Output(On("f1", {"lxc", "exec", name, "--", "cat", kSipLog}));
    size_t at = log.find("Call-ID: " + call_id + "\r\n");
    if (at == std::string::npos) {
      return reply + "(not arrived)";
    }
    size_t begin = log.rfind("\n--\n", at);
    begin = begin == std::string::npos ? 0 : begin + 4;
    if (!log.substr(begin).starts_with(ForwardedFrom(floating, "OPTIONS", uri))) {
      return reply + "(arrived otherwise: " + log.substr(begin, 120) + ")";
    }
    return reply;
  }
  static bool SipPortUp(const std::string& name) {
    return Eventually(15, [&] {
      return On("f1", {"lxc", "exec", name, "--", "systemctl", "is-active", "--quiet", "sip-sink"})
          .status.has_value();
    });
  }
  // Every row of the tool's shape that names the tenant, on every node.
  static std::string Rows(const std::string& node, const std::string& name) {
    return RootSql(node,
                   "SELECT d.domain, d.did FROM domain AS d WHERE d.did = (SELECT did FROM "
                   "domain WHERE domain = '" +
                       name + "') ORDER BY d.id");
  }
  static void Delete(const std::string& front, const std::string& name) {
    Tool(front, {"delete", name});
  }
  // What a launch that found no address leaves to look at: where the
  // container runs, what its DHCP client did, and what the fabric's DHCP
  // server saw.
  static std::string WhyNoAddress(const std::string& name) {
    std::string why =
        Output(On("f1", {"lxc", "list", "-c", "nsL4", "--format", "csv", "^" + name + "$"}));
    why += Output(On("f1", {"lxc", "exec", name, "--", "ip", "-4", "addr", "show", "eth0"}));
    why += Output(On("f1", {"lxc", "exec", name, "--", "journalctl", "-b", "--no-pager", "-o",
                            "short-monotonic", "-u", "networking", "-u", "ifup@eth0"}));
    why += Output(On("f1", {"lxc", "config", "show", name, "--expanded"}));
    std::ifstream log(ha->dir + "/fab/dnsmasq/log");
    std::string lines((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    why += "dnsmasq:\n" + lines.substr(lines.size() > 6000 ? lines.size() - 6000 : 0);
    return why;
  }
  // Every node has the tenant's rows as `node` has them, and they name it;
  // then, with them deleted from f2 (they name no container), no node has
  // any and both fronts' check is clean.
  // What the cases before left on either front (a site change whose reload
  // a cut front never made) is repaired first: a case's own effects are
  // judged from clean fronts.
  static void StartFromCleanFronts() {
    for (const std::string& front : kFronts) {
      Tool(front, {"check", "--fix"});
    }
    for (const std::string& front : kFronts) {
      ProcessResult clean = Tool(front, {"check"});
      ASSERT_TRUE(clean.status) << front << ": " << Output(clean);
    }
  }

  static void ExpectEverywhereThenGone(const std::string& name, const std::string& node) {
    const std::string rows = Rows(node, name);
    EXPECT_THAT(rows, HasSubstr(name));
    for (const std::string& other : kNodes) {
      EXPECT_EQ(Rows(other, name), rows) << other;
    }
    ProcessResult deleted = Tool("f2", {"kamcfg", "del", name});
    EXPECT_TRUE(deleted.status) << Output(deleted);
    for (const std::string& other : kNodes) {
      EXPECT_EQ(Rows(other, name), "") << other;
    }
    for (const std::string& front : kFronts) {
      EXPECT_THAT(Kamcmd(front, {"domain.dump"}), Not(HasSubstr(Domain(name)))) << front;
      ProcessResult clean = Tool(front, {"check"});
      EXPECT_TRUE(clean.status) << front << ": " << Output(clean);
    }
  }
};

// Case 1 and 2 of a front's life: a tenant launched from f1 is served by
// both fronts; with f1's link down f2 serves it, a launch on f2 routes a
// second tenant yet fails naming f1, and f1's check --fix brings f1 in step.
TEST_F(ToolOnFronts, BothFrontsServeATenantAndAFailedFrontCatchesUp) {
  const std::string t1 = Name("t1");
  const std::string t2 = Name("t2");
  Finally remove([&] {
    Verb("front-start", "f1");
    Delete("f1", t1);
    Delete("f1", t2);
  });
  ProcessResult launched =
      Tool("f1", {"launch", "zarn-test", t1, "--target", "m2", "--hd", "2GiB"});
  ASSERT_TRUE(launched.status) << Output(launched);
  const std::string address = Address(t1);
  ASSERT_FALSE(address.empty());
  ExpectFabricNic(t1);
  // Three DID rules, imported on f1: a prefix, an exact number, a glob.
  Spit(ha->dir + "/rules.csv", "\"Tenant name\",\"Pattern\"\n\"" + t1 + "\",\"4930123*\"\n\"" + t1 +
                                   "\",\"4940123456\"\n\"" + t1 + "\",\"4950[0-4]9\"\n");
  ProcessResult imported = Tool("f1", {"did", "import", ha->dir + "/rules.csv"});
  ASSERT_TRUE(imported.status) << Output(imported);
  const std::string did =
      FirstWord(RootSql("n1", "SELECT did FROM domain WHERE domain = '" + t1 + "'"));

  for (const std::string& front : kFronts) {
    SCOPED_TRACE(front);
    EXPECT_TRUE(Loaded(front, t1, address));
    // Each front's Kamailio holds them in its own structures.
    EXPECT_THAT(Kamcmd(front, {"mtree.match", "did_prefix", "s:4930123456", "0"}),
                HasSubstr("TVALUE: " + did));
    EXPECT_THAT(Kamcmd(front, {"htable.get", "did", "s:4940123456"}), HasSubstr("value: " + did));
    EXPECT_THAT(Kamcmd(front, {"dialplan.translate", "1", "s:495029"}),
                HasSubstr("Attributes: " + did));
    EXPECT_TRUE(Eventually(15, [&] { return Page(front, t1) == WebPage(t1); })) << Page(front, t1);
  }
  ProcessResult checked = Tool("f2", {"check"});
  EXPECT_TRUE(checked.status) << Output(checked);
  ASSERT_TRUE(SipPortUp(t1));
  EXPECT_EQ(Sip(t1, "sip:" + Domain(t1), "ha-t1-domain"), "SIP/2.0 200 OK\n");
  EXPECT_EQ(Sip(t1, "sip:4930123456@" + kFqdn, "ha-t1-number"), "SIP/2.0 200 OK\n");
  EXPECT_EQ(Sip(t1, "sip:4940123456@" + kFqdn, "ha-t1-exact"), "SIP/2.0 200 OK\n");
  EXPECT_EQ(Sip(t1, "sip:495029@" + kFqdn, "ha-t1-glob"), "SIP/2.0 200 OK\n");

  // f1 fails: its link goes down.
  ProcessResult failed = Verb("front-kill-link", "f1");
  ASSERT_TRUE(failed.status) << Output(failed);
  EXPECT_TRUE(Eventually(10, [] { return Master() == "f2\n"; }));
  EXPECT_EQ(Sip(t1, "sip:" + Domain(t1), "ha-t1-via-f2"), "SIP/2.0 200 OK\n");
  ProcessResult second = Tool("f2", {"launch", "zarn-test", t2, "--target", "m1", "--hd", "2GiB"});
  EXPECT_FALSE(second.status);
  EXPECT_THAT(Text(second), HasSubstr("front f1 could not be reached: "));
  const std::string address2 = Address(t2);
  ASSERT_FALSE(address2.empty());
  ExpectFabricNic(t2);
  EXPECT_TRUE(Loaded("f2", t2, address2));
  ASSERT_TRUE(SipPortUp(t2));
  EXPECT_EQ(Sip(t2, "sip:" + Domain(t2), "ha-t2-via-f2"), "SIP/2.0 200 OK\n");
  ProcessResult named = Tool("f2", {"check"});
  EXPECT_THAT(Text(named), HasSubstr("front f1 answers"));

  // f1 back: its check --fix (the converge timer's run) brings it in step.
  ProcessResult back = Verb("front-start", "f1");
  ASSERT_TRUE(back.status) << Output(back);
  ASSERT_EQ(Master(), "f1\n");
  ProcessResult fixed = Tool("f1", {"check", "--fix"});
  EXPECT_TRUE(fixed.status) << Output(fixed);
  EXPECT_TRUE(Loaded("f1", t2, address2));
  EXPECT_EQ(Page("f1", t2), WebPage(t2));
  // The repairs left t1's DID rule where it was: both fronts route its
  // number to it still.
  for (const std::string& front : kFronts) {
    EXPECT_THAT(Kamcmd(front, {"mtree.match", "did_prefix", "s:4930123456", "0"}),
                HasSubstr("TVALUE: " + did))
        << front;
  }
  EXPECT_EQ(Sip(t1, "sip:4930123456@" + kFqdn, "ha-t1-number-after"), "SIP/2.0 200 OK\n");
  EXPECT_EQ(Sip(t2, "sip:" + Domain(t2), "ha-t2-via-f1"), "SIP/2.0 200 OK\n");
  for (const std::string& front : kFronts) {
    ProcessResult clean = Tool(front, {"check"});
    EXPECT_TRUE(clean.status) << front << ": " << Output(clean);
  }
}

// Case 3: six launches at once, three on each front: each its own did, both
// Kamailios with all six; then six deletes at once leave nothing.
TEST_F(ToolOnFronts, SixLaunchesAtOnceOnTwoFrontsGetSixDidsAndBothFrontsServeThemAll) {
  std::vector<std::string> names;
  for (int i = 1; i <= 6; ++i) {
    names.push_back(Name("burst" + std::to_string(i)));
  }
  Finally remove([&] {
    for (const auto& name : names) {
      Delete("f1", name);
    }
  });
  std::vector<std::future<ProcessResult>> runs;
  for (size_t i = 0; i < names.size(); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return Tool(kFronts[i % 2], {"launch", "zarn-test", names[i], "--hd", "2GiB"});
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    ProcessResult run = runs[i].get();
    EXPECT_TRUE(run.status) << names[i] << ": " << Output(run)
                            << (run.status ? "" : WhyNoAddress(names[i]));
  }
  std::string dids =
      RootSql("n2",
              "SELECT COUNT(DISTINCT did), COUNT(*) FROM domain WHERE domain LIKE 'zarnha-burst%' "
              "AND domain NOT LIKE '%.%'");
  EXPECT_EQ(dids, "6\t6\n");
  for (const std::string& front : kFronts) {
    for (const auto& name : names) {
      EXPECT_TRUE(Loaded(front, name, Address(name))) << front << " " << name;
    }
  }
  for (const auto& name : names) {
    ExpectFabricNic(name);
  }
  ProcessResult checked = Tool("f2", {"check"});
  EXPECT_TRUE(checked.status) << Output(checked);

  std::vector<std::future<ProcessResult>> deletes;
  for (size_t i = 0; i < names.size(); ++i) {
    deletes.push_back(std::async(std::launch::async, [&, i] {
      return Tool(kFronts[(i + 1) % 2], {"delete", names[i]});
    }));
  }
  for (auto& run : deletes) {
    ProcessResult done = run.get();
    EXPECT_TRUE(done.status) << Output(done);
  }
  for (const std::string& front : kFronts) {
    EXPECT_THAT(Kamcmd(front, {"domain.dump"}), Not(HasSubstr("zarnha-burst"))) << front;
    EXPECT_EQ(
        Output(On(front, {"sh", "-c", "ls /etc/apache2/sites-available | grep -c burst || true"})),
        "0\n")
        << front;
  }
}

// A tenant's lock is its named lock on the database nodes: while a run on
// either front (here the test itself, on one node) holds it, a run on the
// other front waits, and goes on once it is released.
TEST_F(ToolOnFronts, ATenantsLockOnADatabaseNodeHoldsARunOnEitherFront) {
  const std::string name = Name("locked");
  Finally remove([&] { Tool("f2", {"httpcfg", "del", name}); });
  const std::string lock = "zarn-lxc tenant " + name;
  // Held on n2 (the second node every front asks) for four seconds.
  auto holder = std::async(std::launch::async, [&] {
    std::string got = RootSql("n2", "SELECT GET_LOCK('" + lock + "', 0), SLEEP(4)");
    return std::make_pair(got, std::chrono::steady_clock::now());
  });
  ASSERT_TRUE(Eventually(10, [&] { return LockUsed("n2", lock); }));
  ProcessResult run = Tool("f1", {"httpcfg", "gen", name, "100.64.90.249"});
  auto finished = std::chrono::steady_clock::now();
  auto [got, released] = holder.get();
  EXPECT_EQ(got, "1\t0\n");
  EXPECT_TRUE(run.status) << Output(run);
  // It ran only once the holder was done with the lock.
  EXPECT_GE(finished, released - std::chrono::milliseconds(200));
  EXPECT_EQ(Output(On("f2", {"ls", "/etc/apache2/sites-enabled/container-" + name + ".conf"})),
            "/etc/apache2/sites-enabled/container-" + name + ".conf\n");
}

// A front that loses its link while it holds a tenant: its sessions on the
// nodes never end with a FIN, but the nodes end them once they have been
// idle for a minute, so f2 works on the tenant again within about 70 s of
// the cut (the bound the tool states), not after MariaDB's eight hours; and
// the cut front's run ends in bounded time, failing. Here f1's run holds
// the tenant on n1 and n2 while it waits for n3, where the test holds it.
TEST_F(ToolOnFronts, AFrontCutOffWhileItHoldsATenantReleasesItWithinAMinuteOrSo) {
  const std::string name = Name("cut");
  Finally remove([&] {
    Verb("front-start", "f1");
    Tool("f2", {"httpcfg", "del", name});
    Tool("f1", {"httpcfg", "del", name});
  });
  const std::string lock = "zarn-lxc tenant " + name;
  std::future<std::string> holder;
  ASSERT_NO_FATAL_FAILURE(HoldOnN3(lock, 20, &holder));
  auto cut_run = std::async(std::launch::async, [&] {
    ProcessResult run = Tool("f1", {"httpcfg", "gen", name, "100.64.90.248"});
    return std::make_pair(run, std::chrono::steady_clock::now());
  });
  // f1 holds the tenant on n1 and n2.
  ASSERT_TRUE(RunHoldsN1AndN2(lock));
  ProcessResult failed = Verb("front-kill-link", "f1");
  ASSERT_TRUE(failed.status) << Output(failed);
  const auto cut = std::chrono::steady_clock::now();

  ProcessResult run = Tool("f2", {"httpcfg", "gen", name, "100.64.90.249"});
  const auto seconds = [&](auto later) {
    return std::chrono::duration_cast<std::chrono::seconds>(later - cut).count();
  };
  const auto freed = seconds(std::chrono::steady_clock::now());
  RecordProperty("seconds_until_f2_held_the_tenant", static_cast<int>(freed));
  std::printf("f2 held the tenant %ld s after f1's link was cut\n", static_cast<long>(freed));
  // f2 fails (f1 cannot be told) but only once it has made its change under
  // the tenant's lock: never "busy".
  EXPECT_THAT(Text(run), Not(HasSubstr("busy"))) << Output(run);
  EXPECT_THAT(Text(run), HasSubstr("front f1 could not be reached"));
  EXPECT_EQ(Output(On("f2", {"ls", "/etc/apache2/sites-enabled/container-" + name + ".conf"})),
            "/etc/apache2/sites-enabled/container-" + name + ".conf\n");
  // Far from the five minutes after which a waiting run gives up.
  EXPECT_LT(freed, 150);

  auto [cut_result, ended] = cut_run.get();
  EXPECT_FALSE(cut_result.status) << Output(cut_result);
  std::printf("f1's run ended %ld s after its link was cut: %s\n",
              static_cast<long>(seconds(ended)), Output(cut_result).c_str());
  EXPECT_LT(seconds(ended), 150);
  (void)holder.get();

  ProcessResult back = Verb("front-start", "f1");
  ASSERT_TRUE(back.status) << Output(back);
  // f1 works on the tenant again at once, and both fronts agree.
  ProcessResult again = Tool("f1", {"httpcfg", "gen", name, "100.64.90.249"});
  EXPECT_TRUE(again.status) << Output(again);
  for (const std::string& node : kNodes) {
    EXPECT_EQ(RootSql(node, "SELECT IS_USED_LOCK('" + lock + "') IS NULL"), "1\n") << node;
  }
  for (const std::string& front : kFronts) {
    EXPECT_THAT(
        Output(On(front, {"cat", "/etc/apache2/sites-available/container-" + name + ".conf"})),
        HasSubstr("100.64.90.249"))
        << front;
  }
}

// Two nodes restarted under a run that holds a tenant on them: their locks
// went without a word, so the run no longer holds the tenant on a majority
// and must commit nothing (another front could take the tenant meanwhile).
// Here f1's run holds it on n1 and n2 while it waits for n3, where the test
// holds it until both restarts are over.
TEST_F(ToolOnFronts, NodesRestartedUnderARunThatHoldsATenantLetItCommitNothing) {
  const std::string name = Name("restarted");
  Finally remove([&] {
    Verb("node-start", "n1");
    Verb("node-start", "n2");
    Tool("f2", {"kamcfg", "del", name});
  });
  const std::string lock = "zarn-lxc tenant " + name;
  std::future<std::string> holder;
  ASSERT_NO_FATAL_FAILURE(HoldOnN3(lock, 45, &holder));
  auto run = std::async(std::launch::async, [&] {
    return Tool("f1", {"kamcfg", "gen", name, "100.64.90.246"});
  });
  ASSERT_TRUE(RunHoldsN1AndN2(lock));
  for (const std::string node : {"n1", "n2"}) {
    ProcessResult stopped = Verb("node-stop", node);
    ASSERT_TRUE(stopped.status) << Output(stopped);
    ProcessResult started = Verb("node-start", node);
    ASSERT_TRUE(started.status) << Output(started);
    EXPECT_EQ(RootSql(node, "SELECT IS_USED_LOCK('" + lock + "') IS NULL"), "1\n") << node;
  }
  ProcessResult result = run.get();
  (void)holder.get();
  EXPECT_FALSE(result.status) << Output(result);
  EXPECT_THAT(Text(result), HasSubstr("database nodes"));
  for (const std::string& node : kNodes) {
    EXPECT_EQ(Rows(node, name), "") << node;
  }
  // The tenant is free again on every node, and a run on f2 takes it.
  ProcessResult again = Tool("f2", {"kamcfg", "gen", name, "100.64.90.246"});
  EXPECT_TRUE(again.status) << Output(again);
  EXPECT_THAT(Rows("n1", name), HasSubstr(name));
}

// A node made silent while a run on f1 holds a tenant on it: nftables drops
// every packet in and out of the node, so the run's connections there stay
// open and never answer (no FIN, no reset). The run either ends on the
// other two nodes or fails naming the silent one, in bounded time, and
// leaves nothing half-written; once the node is back every front agrees.
// Here f1's run holds the tenant on n1 and n2 while it waits for n3, where
// the test holds it.
TEST_F(ToolOnFronts, ANodeMadeSilentUnderARunThatHoldsATenantEndsTheRunInBoundedTime) {
  StartFromCleanFronts();
  if (HasFatalFailure()) {
    return;
  }
  const std::string name = Name("silent");
  Finally remove([&] {
    Verb("node-unsilence", "n1");
    Tool("f2", {"kamcfg", "del", name});
  });
  const std::string lock = "zarn-lxc tenant " + name;
  std::future<std::string> holder;
  ASSERT_NO_FATAL_FAILURE(HoldOnN3(lock, 15, &holder));
  const auto start = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] {
    return Tool("f1", {"kamcfg", "gen", name, "100.64.90.245"});
  });
  ASSERT_TRUE(RunHoldsN1AndN2(lock));
  ProcessResult silenced = Verb("node-silence", "n1");
  ASSERT_TRUE(silenced.status) << Output(silenced);
  ProcessResult result = run.get();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  std::printf("f1's run ended %ld s after it began, n1 silent: %s\n", static_cast<long>(seconds),
              Output(result).c_str());
  (void)holder.get();
  // Far from TCP's quarter of an hour, and from the five minutes after
  // which a waiting run gives up.
  EXPECT_LT(seconds, 150);
  EXPECT_THAT(Text(result), Not(HasSubstr("busy")));
  if (!result.status) {
    EXPECT_THAT(Text(result), HasSubstr(AddressOf("n1"))) << Output(result);
  }
  // Nothing half-written on the nodes that answer: the tenant's rows whole
  // or none.
  const std::string rows = Rows("n2", name);
  EXPECT_EQ(Rows("n3", name), rows);
  if (result.status) {
    EXPECT_THAT(rows, HasSubstr(name));
  }

  ProcessResult back = Verb("node-unsilence", "n1");
  ASSERT_TRUE(back.status) << Output(back);
  // A run on either front takes the tenant and finishes it.
  ProcessResult again = Tool("f2", {"kamcfg", "gen", name, "100.64.90.245"});
  EXPECT_TRUE(again.status) << Output(again);
  ExpectEverywhereThenGone(name, "n1");
}

// The node a run on f1 writes through (n1, the first listed) stopped while
// the run holds the tenant: the run commits the whole change through
// another node or nothing at all, and f2 works on the tenant at once after
// it, not "busy". Here f1's run holds the tenant on n1 and n2 while it
// waits for n3, where the test holds it.
TEST_F(ToolOnFronts, TheWriteNodeStoppedUnderARunLeavesNothingHalfWrittenAndF2TakesTheTenant) {
  StartFromCleanFronts();
  if (HasFatalFailure()) {
    return;
  }
  const std::string name = Name("failover");
  Finally remove([&] {
    Verb("node-start", "n1");
    Tool("f2", {"kamcfg", "del", name});
  });
  const std::string lock = "zarn-lxc tenant " + name;
  std::future<std::string> holder;
  ASSERT_NO_FATAL_FAILURE(HoldOnN3(lock, 10, &holder));
  auto run = std::async(std::launch::async, [&] {
    return Tool("f1", {"kamcfg", "gen", name, "100.64.90.244"});
  });
  ASSERT_TRUE(RunHoldsN1AndN2(lock));
  ProcessResult stopped = Verb("node-stop", "n1");
  ASSERT_TRUE(stopped.status) << Output(stopped);
  ProcessResult result = run.get();
  (void)holder.get();
  std::printf("f1's run with n1 stopped under it: %s\n", Output(result).c_str());
  EXPECT_THAT(Text(result), Not(HasSubstr("busy")));
  const std::string rows = Rows("n2", name);
  EXPECT_EQ(Rows("n3", name), rows);
  if (result.status) {
    EXPECT_THAT(rows, HasSubstr(name));
  } else {
    EXPECT_EQ(rows, "") << Output(result);
  }

  // f2 takes the tenant at once: n1's locks went with its connections.
  const auto start = std::chrono::steady_clock::now();
  ProcessResult f2 = Tool("f2", {"kamcfg", "gen", name, "100.64.90.244"});
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_TRUE(f2.status) << Output(f2);
  EXPECT_LT(seconds, 60) << Output(f2);
  for (const std::string& front : kFronts) {
    EXPECT_TRUE(Loaded(front, name, "100.64.90.244")) << front;
  }

  ProcessResult started = Verb("node-start", "n1");
  ASSERT_TRUE(started.status) << Output(started);
  ExpectEverywhereThenGone(name, "n2");
}

// Cases 4 and 5: with a node stopped every command works; with the node the
// fronts write through cut off, the next run writes through the next one
// and nothing is lost once it is back; a tenant launched on f1 is moved and
// deleted from f2, and both fronts follow.
TEST_F(ToolOnFronts, NodesFailAndATenantOfF1IsMovedAndDeletedFromF2) {
  const std::string name = Name("moved");
  Finally remove([&] {
    Verb("node-start", "n2");
    Verb("node-heal", "n1");
    Delete("f1", name);
  });
  ProcessResult stopped = Verb("node-stop", "n2");
  ASSERT_TRUE(stopped.status) << Output(stopped);
  ProcessResult launched =
      Tool("f1", {"launch", "zarn-test", name, "--target", "m1", "--hd", "2GiB"});
  ASSERT_TRUE(launched.status) << Output(launched);
  ExpectFabricNic(name);
  ProcessResult started = Verb("node-start", "n2");
  ASSERT_TRUE(started.status) << Output(started);

  ProcessResult isolated = Verb("node-isolate", "n1");
  ASSERT_TRUE(isolated.status) << Output(isolated);
  ProcessResult moved = Tool("f2", {"move", name, "m2"});
  EXPECT_TRUE(moved.status) << Output(moved);
  ExpectFabricNic(name);
  const std::string address = Address(name);
  for (const std::string& front : kFronts) {
    EXPECT_TRUE(Loaded(front, name, address)) << front;
  }
  ProcessResult healed = Verb("node-heal", "n1");
  ASSERT_TRUE(healed.status) << Output(healed);
  // n1 has every row the others took while it was cut off.
  EXPECT_EQ(Rows("n1", name), Rows("n3", name));
  EXPECT_THAT(Rows("n1", name), HasSubstr(address));
  ProcessResult checked = Tool("f1", {"check"});
  EXPECT_TRUE(checked.status) << Output(checked);

  ProcessResult deleted = Tool("f2", {"delete", name});
  EXPECT_TRUE(deleted.status) << Output(deleted);
  for (const std::string& front : kFronts) {
    EXPECT_THAT(Kamcmd(front, {"domain.dump"}), Not(HasSubstr(Domain(name)))) << front;
    EXPECT_EQ(Output(On(front, {"ls", "-A", "/etc/apache2/sites-enabled"})).find(name),
              std::string::npos)
        << front;
  }
  EXPECT_EQ(Rows("n1", name), "");
}

// A tenant backed up on f1 and deleted is restored from f2 on the other
// member: its device filtered there as at its launch, both fronts route to
// the address the fabric's DHCP server leases to it.
TEST_F(ToolOnFronts, ATenantBackedUpOnF1IsRestoredFromF2OnTheOtherMember) {
  const std::string name = Name("restored");
  const std::string file = ha->dir + "/" + name + ".tar";
  Finally remove([&] {
    Delete("f1", name);
    fs::remove(file);
  });
  ProcessResult launched =
      Tool("f1", {"launch", "zarn-test", name, "--target", "m2", "--hd", "2GiB"});
  ASSERT_TRUE(launched.status) << Output(launched);
  ASSERT_FALSE(Address(name).empty());
  ProcessResult backup = Tool("f1", {"backup", name, file});
  ASSERT_TRUE(backup.status) << Output(backup);
  ProcessResult deleted = Tool("f1", {"delete", name});
  ASSERT_TRUE(deleted.status) << Output(deleted);

  ProcessResult restored = Tool("f2", {"restore", file, "--target", "m1"});
  ASSERT_TRUE(restored.status) << Output(restored);
  EXPECT_EQ(FirstLine(Lxc({"list", "-c", "L", "--format", "csv", "^" + name + "$"})), "m1");
  ExpectFabricNic(name);
  // LXD's import gives it a new MAC: the fabric's server leases it anew.
  const std::string now = Address(name);
  ASSERT_FALSE(now.empty());
  for (const std::string& front : kFronts) {
    EXPECT_TRUE(Loaded(front, name, now)) << front;
    ProcessResult clean = Tool(front, {"check", name});
    EXPECT_TRUE(clean.status) << front << ": " << Output(clean);
  }
}

}  // namespace
}  // namespace zarn::testing
