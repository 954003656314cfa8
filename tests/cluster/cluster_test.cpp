// Tenants spread over an LXD cluster, against the real services: a
// two-member cluster of Debian's lxd built per run by tests/setup/cluster.sh
// in namespaces of its own (fab: the tenant network's bridge and its one DHCP
// server; front: tenant0 on that network; m1, m2: the members, whose bridge
// clbr has its uplink on the same network), the private MariaDB with
// Kamailio's schema and a real Kamailio, and a private Apache. The test
// process joins front's network namespace before it starts anything, so
// Kamailio, Apache and the tool sit where a front host's would: Kamailio
// listens on tenant0's address (and loopback), Apache on loopback, and the
// tool gives tenants tenant0's address as their proxy (proxy_interface in
// the settings file). Every client call goes over m1's unix socket
// (LXD_DIR), never over the network of the host. The cases build on each
// other, in order.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/backup/backup.h"
#include "common/util/process.h"
#include "tests/support/apache_server.h"
#include "tests/support/json.h"
#include "tests/support/kamailio_services.h"
#include "tests/support/sandbox.h"
#include "tests/support/tenant_probes.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Rows = std::vector<Row>;

const std::string kSetup = std::string(ZARN_SOURCE_DIR) + "/tests/setup/cluster.sh";
// The tier's cluster directories; one a killed run left is taken down first.
const std::string kDirPrefix = "zarn-cluster-tier-";
const std::string kImage = "zarn-test";
const std::string kFqdn = "pbx.example.net";
const std::string kT1 = "zarnc-t1";
const std::string kT2 = "zarnc-t2";

// The cluster of this run: DIR/env of cluster.sh up.
struct Cluster {
  std::string dir;
  std::map<std::string, std::string> env;
  std::string problem = "not set up";
  int host_net = -1;
};
Cluster* cluster = nullptr;

std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      env[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return env;
}

ProcessResult ClusterScript(const std::vector<std::string>& args) {
  return RunProcess(kSetup, args, Capture::kCombined);
}

void TakeDownLeftovers() {
  for (const auto& entry : fs::directory_iterator("/var/tmp")) {
    if (entry.path().filename().string().starts_with(kDirPrefix)) {
      ClusterScript({"down", entry.path().string()});
    }
  }
}

class TierEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    cluster = new Cluster;
    if (::geteuid() != 0 || !fs::exists("/usr/bin/lxd") || !fs::exists("/usr/bin/lxc")) {
      cluster->problem =
          "needs root and Debian's lxd and lxd-client (tests/setup/cluster.sh install)";
      return;
    }
    TakeDownLeftovers();
    // On disk, not tmpfs: the dir pool holds whole root file systems.
    std::string path = "/var/tmp/" + kDirPrefix + "XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      cluster->problem = "cannot make a directory under /var/tmp";
      return;
    }
    cluster->dir = path;
    ProcessResult up = ClusterScript({"up", cluster->dir});
    if (!up.status) {
      cluster->problem = "tests/setup/cluster.sh up failed: " + Output(up);
      return;
    }
    cluster->env = ReadEnv(cluster->dir + "/env");
    cluster->host_net = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int front =
        ::open(("/proc/" + cluster->env["FRONT_PID"] + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (cluster->host_net < 0 || front < 0 || ::setns(front, CLONE_NEWNET) != 0) {
      cluster->problem = "cannot join the network namespace of front";
      if (front >= 0) {
        ::close(front);
      }
      return;
    }
    ::close(front);
    // Every client call of the test and of the tool goes to m1's socket.
    ::setenv("LXD_DIR", cluster->env["LXD_DIR_M1"].c_str(), 1);
    RunProcess("/usr/bin/lxc", {"list"}, Capture::kNone);  // the first-run notice
    std::string why;
    if (!KamailioServices::Start(&why, {"udp:" + cluster->env["FRONT_ADDRESS"] + ":5060"},
                                 /*reload_limit=*/true, {cluster->env["FRONT_ADDRESS"] + "/24"})) {
      cluster->problem = "MariaDB and Kamailio could not be started: " + why;
      return;
    }
    cluster->problem.clear();
  }
  void TearDown() override {
    KamailioServices::Stop();
    if (cluster->host_net >= 0) {
      ::setns(cluster->host_net, CLONE_NEWNET);
      ::close(cluster->host_net);
    }
    if (!cluster->dir.empty()) {
      ProcessResult down = ClusterScript({"down", cluster->dir});
      EXPECT_TRUE(down.status) << Output(down);
    }
    delete cluster;
    cluster = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TierEnvironment);

// "STATE,MEMBER,ADDRESS" of a container as LXD lists it; "" when missing.
struct Where {
  std::string state;
  std::string member;
  std::string address;
};
Where Locate(const std::string& name) {
  std::string line =
      RunProcess("/usr/bin/lxc", {"list", "-c", "sL4", "--format", "csv", "^" + name + "$"},
                 Capture::kStdout)
          .output;
  std::vector<std::string> fields;
  std::istringstream in(line.substr(0, line.find('\n')));
  for (std::string field; std::getline(in, field, ',');) {
    fields.push_back(field);
  }
  fields.resize(3);
  return {fields[0], fields[1], FirstWord(fields[2])};
}

std::string Hwaddr(const std::string& name) {
  std::string out =
      RunProcess("/usr/bin/lxc", {"config", "get", name, "volatile.eth0.hwaddr"}, Capture::kStdout)
          .output;
  return out.substr(0, out.find('\n'));
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// A command in the network namespace of a member.
std::string OnMember(const std::string& member, std::vector<std::string> argv) {
  const std::string pid = cluster->env[member == "m1" ? "M1_PID" : "M2_PID"];
  argv.insert(argv.begin(), {"-t", pid, "-n"});
  return RunProcess("/usr/bin/nsenter", argv, Capture::kCombined).output;
}

// A tenant's device as the tool leaves it on the cluster's fabric, from
// LXD's configuration and, while it runs, from its member: the MAC filter
// and the port isolation on (LXD's chain drops every other source MAC, the
// bridge port is isolated), and neither the IPv4 filter nor a pinned
// address, which would cut the tenant off the fabric's DHCP server at its
// next start: the address is that server's lease.
void ExpectFabricNic(const std::string& name) {
  SCOPED_TRACE(name + "'s eth0");
  auto key = [&](const std::string& key) {
    return FirstLine(Lxc({"config", "device", "get", name, "eth0", key}).output);
  };
  EXPECT_EQ(key("security.mac_filtering"), "true");
  EXPECT_EQ(key("security.port_isolation"), "true");
  EXPECT_EQ(key("security.ipv4_filtering"), "");
  EXPECT_EQ(key("ipv4.address"), "");
  // The profile's device became the container's own.
  EXPECT_THAT(Output(Lxc({"config", "show", name})), HasSubstr("security.mac_filtering"));
  const std::string member =
      FirstLine(Lxc({"list", "-c", "L", "--format", "csv", "^" + name + "$"}).output);
  const std::string port =
      FirstLine(Lxc({"config", "get", name, "volatile.eth0.host_name"}).output);
  ASSERT_FALSE(port.empty()) << "not running";
  EXPECT_THAT(OnMember(member, {"bridge", "-d", "link", "show", "dev", port}),
              HasSubstr("isolated on"));
  EXPECT_THAT(OnMember(member, {"nft", "list", "chain", "bridge", "lxd", "fwd." + name + ".eth0"}),
              HasSubstr("iifname \"" + port + "\" ether saddr != " + Hwaddr(name) + " drop"));
}

// Whether the running container `from` gets an answer to a ping of
// `address` (busybox's, in the test image), in up to three tries.
bool Pings(const std::string& from, const std::string& address) {
  for (int i = 0; i < 3; ++i) {
    if (Lxc({"exec", from, "--", "busybox", "ping", "-c", "1", "-W", "2", address}).status) {
      return true;
    }
  }
  return false;
}

// Waits until LXD lists the container running with an IPv4 address.
std::string WaitForAddress(const std::string& name) {
  for (int i = 0; i < 300; ++i) {
    Where where = Locate(name);
    if (where.state == "RUNNING" && !where.address.empty()) {
      return where.address;
    }
    ::usleep(100'000);
  }
  return "";
}

std::string ProxyAddress() {
  return cluster->env["FRONT_ADDRESS"];
}

// Kamailio's own Via on top, from its socket on the tenant network.
std::string ForwardedByKamailio(const std::string& method, const std::string& uri) {
  return ForwardedFrom(ProxyAddress(), method, uri);
}

class ClusterTenants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cluster->problem.empty()) {
      problem_ = cluster->problem;
      return;
    }
    box_ = new Sandbox;
    KamailioServices::Get()->BindInto(*box_, /*real_kamcmd=*/true);
    box_->Env("LXD_DIR", cluster->env["LXD_DIR_M1"]);
    const std::string etc = box_->Overlay("/etc/zarn-lxc");
    Spit(etc + "/zarn-lxc.conf", "# a front host of the cluster\nproxy_interface = " +
                                     cluster->env["FRONT_INTERFACE"] + "\nstorage_pool = data\n");
    apache_ = new ApacheServer(*box_, "127.0.0.1", kFqdn);
    problem_ = apache_->Start();
  }
  static void TearDownTestSuite() {
    delete apache_;
    apache_ = nullptr;
    delete box_;
    box_ = nullptr;
  }
  void SetUp() override { ZARN_SKIP_UNLESS(problem_.empty(), problem_); }

  static KamailioServices& services() { return *KamailioServices::Get(); }
  static ApacheServer& apache() { return *apache_; }

  static RunOutput Tool(const std::vector<std::string>& args, bool reloads = false) {
    int generation = apache().Generations();
    RunOutput run = box_->Run(args);
    if (reloads && run.status == 0) {
      EXPECT_TRUE(apache().WaitForGeneration(generation)) << Slurp(apache().ErrorLog());
    }
    return run;
  }

  // The member each tenant is on, as the tool's list says it.
  static std::map<std::string, std::string> ListedLocations() {
    std::map<std::string, std::string> where;
    RunOutput list = Tool({"list", "--format", "json"});
    EXPECT_EQ(list.status, 0) << list.err;
    auto json = ParseJson(list.out);
    EXPECT_TRUE(json && json->is_array()) << list.out;
    if (json && json->is_array()) {
      for (const auto& tenant : *json) {
        where[tenant.value("name", "")] = tenant.value("location", "?");
      }
    }
    return where;
  }

  // The tenant is routed by Kamailio (its domain and the imported DID reach
  // its PBX at `address`) and served by Apache; `tag` keeps Call-IDs apart.
  static void ExpectRoutedAndServed(const std::string& name, const std::string& address,
                                    const std::string& did, const std::string& tag) {
    SCOPED_TRACE(name + " at " + address);
    const std::string domain = name + "." + kFqdn;
    EXPECT_THAT(services().Kamcmd({"dispatcher.list"}), HasSubstr("sip:" + address + ":5060"));
    ASSERT_TRUE(WaitForSipPort(name));
    const std::string uri = "sip:" + domain;
    EXPECT_EQ(SipToKamailio("OPTIONS", uri, tag + "-domain"), "SIP/2.0 200 OK\n");
    EXPECT_THAT(ArrivedAt(name, tag + "-domain"), StartsWith(ForwardedByKamailio("OPTIONS", uri)));
    if (!did.empty()) {
      const std::string did_uri = "sip:" + did + "@" + kFqdn;
      EXPECT_EQ(SipToKamailio("INVITE", did_uri, tag + "-did"), "SIP/2.0 200 OK\n");
      EXPECT_THAT(ArrivedAt(name, tag + "-did"),
                  StartsWith(ForwardedByKamailio("INVITE", did_uri)));
    }
    ASSERT_TRUE(WaitForWebPage(name, address));
    EXPECT_EQ(apache().HttpsBody(domain, "/"), WebPage(name));
  }

  // Polls the tool's check until it is clean or the deadline passes; the
  // last run.
  static RunOutput CheckUntilClean(const std::vector<std::string>& names, int seconds) {
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), names.begin(), names.end());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    RunOutput run = Tool(args);
    while (run.status != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      run = Tool(args);
    }
    return run;
  }

  static Sandbox* box_;
  static ApacheServer* apache_;
  static std::string problem_;
  // Where t1 was when it first got an address, to compare after moves.
  static std::string t1_address_;
  static std::string t1_hwaddr_;
};

Sandbox* ClusterTenants::box_ = nullptr;
ApacheServer* ClusterTenants::apache_ = nullptr;
std::string ClusterTenants::problem_;
std::string ClusterTenants::t1_address_;
std::string ClusterTenants::t1_hwaddr_;

const std::string kDid = "4930123456";

TEST_F(ClusterTenants, LaunchOnAChosenMemberIsRoutedAndServed) {
  RunOutput launch = Tool({"launch", kImage, kT1, "--target", "m2", "--hd", "2GiB"}, true);
  ASSERT_EQ(launch.status, 0) << launch.out << launch.err;
  EXPECT_EQ(launch.err, "");
  Where where = Locate(kT1);
  EXPECT_EQ(where.state, "RUNNING");
  EXPECT_EQ(where.member, "m2");
  ASSERT_FALSE(where.address.empty());
  t1_address_ = where.address;
  t1_hwaddr_ = Hwaddr(kT1);
  ASSERT_FALSE(t1_hwaddr_.empty());
  // The root disk the --hd added is on the cluster's pool.
  EXPECT_EQ(FirstWord(Output(Lxc({"config", "device", "get", kT1, "root", "pool"}))), "data");
  ExpectFabricNic(kT1);

  // The PBX's proxy is the front's address on the tenant network.
  std::string pulled = box_->dir() + "/pulled";
  fs::remove_all(pulled);
  ASSERT_TRUE(
      Lxc({"file", "pull", kT1 + "/etc/asterisk/quenta/sip__35-1-proxycfg.conf", pulled}).status);
  EXPECT_EQ(Slurp(pulled), "[general](+)\noutboundproxy=" + ProxyAddress() +
                               ",force\nfromdomain=" + kT1 + "." + kFqdn + "\n[proxy-cfg](!)\n");

  RunOutput import =
      box_->Run({"did", "import"}, "\"Tenant name\",\"Pattern\"\n\"" + kT1 + "\",\"4930123*\"\n");
  ASSERT_EQ(import.status, 0) << import.err;
  ExpectRoutedAndServed(kT1, t1_address_, kDid, "launch");
  EXPECT_EQ(ListedLocations()[kT1], "m2");
}

TEST_F(ClusterTenants, MoveKeepsAddressAndMacAndTheTenantClean) {
  ASSERT_EQ(Locate(kT1).member, "m2") << "needs the launch before";
  RunOutput move = Tool({"move", kT1, "m1"});
  ASSERT_EQ(move.status, 0) << move.out << move.err;
  EXPECT_EQ(move.err, "");
  EXPECT_THAT(move.out, StartsWith("I: "));
  Where where = Locate(kT1);
  EXPECT_EQ(where.member, "m1");
  EXPECT_EQ(where.state, "RUNNING");
  EXPECT_EQ(where.address, t1_address_);
  EXPECT_EQ(Hwaddr(kT1), t1_hwaddr_);
  ExpectFabricNic(kT1);
  ExpectRoutedAndServed(kT1, t1_address_, kDid, "moved");
  RunOutput check = Tool({"check", kT1});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(ListedLocations()[kT1], "m1");
}

TEST_F(ClusterTenants, LaunchWithoutTargetIsPlacedByLxd) {
  RunOutput launch = Tool({"launch", kImage, kT2, "--hd", "2GiB"}, true);
  ASSERT_EQ(launch.status, 0) << launch.out << launch.err;
  Where where = Locate(kT2);
  EXPECT_EQ(where.state, "RUNNING");
  EXPECT_THAT(where.member, ::testing::AnyOf("m1", "m2"));
  ExpectFabricNic(kT2);
  RunOutput check = CheckUntilClean({kT2}, 30);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(ListedLocations()[kT2], where.member);
}

TEST_F(ClusterTenants, DrainMovesEveryTenantOffAMember) {
  ASSERT_EQ(Locate(kT1).member, "m1") << "needs the move before";
  ASSERT_EQ(Locate(kT2).state, "RUNNING") << "needs the launch before";
  if (Locate(kT2).member != "m1") {
    RunOutput move = Tool({"move", kT2, "m1"});
    ASSERT_EQ(move.status, 0) << move.out << move.err;
  }
  const std::string t2_address = Locate(kT2).address;
  RunOutput drain = Tool({"drain", "m1"});
  ASSERT_EQ(drain.status, 0) << drain.out << drain.err << Tool({"check"}).out;
  EXPECT_EQ(drain.out, kT1 + ": moved from m1 to m2\n" + kT2 + ": moved from m1 to m2\n");
  EXPECT_EQ(drain.err, "");
  for (const auto& [name, address] :
       std::vector<std::pair<std::string, std::string>>{{kT1, t1_address_}, {kT2, t2_address}}) {
    Where where = Locate(name);
    EXPECT_EQ(where.member, "m2") << name;
    EXPECT_EQ(where.address, address) << name;
    ExpectFabricNic(name);
    ExpectRoutedAndServed(name, address, name == kT1 ? kDid : "", "drained");
  }
  auto listed = ListedLocations();
  EXPECT_EQ(listed[kT1], "m2");
  EXPECT_EQ(listed[kT2], "m2");
}

// Two tenants on one member reach the front, and not each other: their
// bridge ports are isolated.
TEST_F(ClusterTenants, TenantsOnOneMemberReachTheFrontAndNotEachOther) {
  ASSERT_EQ(Locate(kT1).member, "m2") << "needs the drain before";
  ASSERT_EQ(Locate(kT2).member, "m2") << "needs the drain before";
  EXPECT_TRUE(Pings(kT1, ProxyAddress()));
  EXPECT_TRUE(Pings(kT2, ProxyAddress()));
  EXPECT_FALSE(Pings(kT2, Locate(kT1).address));
  EXPECT_FALSE(Pings(kT1, Locate(kT2).address));
}

// The findings of a check in its JSON form, "tenant service: found".
std::vector<std::string> Findings(const RunOutput& run) {
  std::vector<std::string> lines;
  auto json = ParseJson(run.out);
  if (json && json->is_array()) {
    for (const auto& f : *json) {
      lines.push_back(f.value("tenant", "") + " " + f.value("service", "") + ": " +
                      f.value("found", ""));
    }
  }
  return lines;
}

TEST_F(ClusterTenants, AnOfflineMemberIsAFindingPerTenantUntilItIsBack) {
  ASSERT_EQ(Locate(kT1).member, "m2") << "needs the drain before";
  ASSERT_EQ(Locate(kT2).member, "m2") << "needs the drain before";
  ProcessResult stop = ClusterScript({"stop-member", cluster->dir, "m2"});
  ASSERT_TRUE(stop.status) << Output(stop);

  RunOutput list = Tool({"list", "--format", "json"});
  EXPECT_EQ(list.status, 0) << list.err;
  auto json = ParseJson(list.out);
  ASSERT_TRUE(json && json->is_array()) << list.out;
  for (const auto& tenant : *json) {
    EXPECT_EQ(tenant.value("location", ""), "m2") << tenant.dump();
    EXPECT_EQ(tenant.value("status", ""), "unreachable") << tenant.dump();
  }
  RunOutput check = Tool({"check", "--format", "json"});
  EXPECT_EQ(check.status, 2) << check.out << check.err;
  EXPECT_THAT(Findings(check),
              ::testing::UnorderedElementsAre(
                  ::testing::AllOf(StartsWith(kT1 + " lxd: "), HasSubstr("offline")),
                  ::testing::AllOf(StartsWith(kT2 + " lxd: "), HasSubstr("offline"))))
      << check.out;

  // LXD starts the containers that ran at the shutdown again; check is
  // clean once they have their addresses back.
  ProcessResult start = ClusterScript({"start-member", cluster->dir, "m2"});
  ASSERT_TRUE(start.status) << Output(start);
  EXPECT_EQ(WaitForAddress(kT1), t1_address_);
  EXPECT_FALSE(WaitForAddress(kT2).empty());
  RunOutput clean = CheckUntilClean({}, 60);
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
}

TEST_F(ClusterTenants, AMoveLxdRefusesLeavesTheTenantWhereItWas) {
  ASSERT_EQ(Locate(kT1).member, "m2") << "needs the cases before";
  ASSERT_FALSE(WaitForAddress(kT1).empty());
  // LXD moves no instance that has a backup.
  ASSERT_TRUE(
      Lxc({"query", "-X", "POST", "/1.0/instances/" + kT1 + "/backups", "-d", R"({"name":"kept"})"})
          .status);
  RunOutput move = Tool({"move", kT1, "m1"});
  EXPECT_EQ(move.status, 1);
  EXPECT_THAT(move.err, HasSubstr("Instance has backups"));
  EXPECT_THAT(move.err, HasSubstr("stays on m2"));
  Where where = Locate(kT1);
  EXPECT_EQ(where.member, "m2");
  EXPECT_EQ(WaitForAddress(kT1), t1_address_);
  ExpectRoutedAndServed(kT1, t1_address_, kDid, "refused");
  RunOutput check = Tool({"check", kT1});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  Lxc({"query", "-X", "DELETE", "/1.0/instances/" + kT1 + "/backups/kept"});

  // A member the cluster does not have: refused before anything runs.
  RunOutput nowhere = Tool({"move", kT1, "m9"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_THAT(nowhere.err, HasSubstr("no member m9"));
  EXPECT_EQ(Locate(kT1).member, "m2");
  EXPECT_EQ(Locate(kT1).state, "RUNNING");
}

// A running tenant backed up on one member, deleted, and restored on the
// other: routed, served and clean there.
TEST_F(ClusterTenants, ABackupOnOneMemberIsRestoredOnAnother) {
  ASSERT_EQ(Locate(kT2).member, "m2") << "needs the drain before";
  ASSERT_FALSE(WaitForAddress(kT2).empty());
  const std::string file = box_->dir() + "/" + kT2 + ".tar";
  RunOutput backup = Tool({"backup", kT2, file});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_EQ(Locate(kT2).state, "RUNNING");
  ASSERT_EQ(Tool({"delete", kT2}, true).status, 0);
  ASSERT_EQ(Locate(kT2).state, "");

  RunOutput restore = Tool({"restore", file, "--target", "m1"}, true);
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  Where where = Locate(kT2);
  EXPECT_EQ(where.member, "m1");
  EXPECT_EQ(where.state, "RUNNING");
  // LXD's import gave it a new MAC, so the fabric's server leased it a new
  // address, which its records follow.
  ExpectFabricNic(kT2);
  ExpectRoutedAndServed(kT2, where.address, "", "restored");
  RunOutput check = Tool({"check", kT2});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(ListedLocations()[kT2], "m1");
  // On two members, the tenants reach each other no more than on one: the
  // fabric isolates the members' uplinks.
  ASSERT_EQ(Locate(kT1).member, "m2");
  EXPECT_TRUE(Pings(kT2, ProxyAddress()));
  EXPECT_FALSE(Pings(kT2, Locate(kT1).address));
  EXPECT_FALSE(Pings(kT1, where.address));
}

// On a real LXD whose backups.compression_algorithm is not gzip, a backup
// still restores; and an export edited to make the container privileged is
// refused by what LXD's import made of it, and leaves nothing behind.
TEST_F(ClusterTenants, AnyCompressionRestoresAndAnEditedExportIsRefused) {
  ASSERT_EQ(Locate(kT2).state, "RUNNING") << "needs the restore before";
  // Each kind the server may name: the export in the file is gzip all the
  // same, which is what restore reads.
  for (const std::string algorithm : {"bzip2", "zstd", "xz"}) {
    SCOPED_TRACE(algorithm);
    ASSERT_TRUE(Lxc({"config", "set", "backups.compression_algorithm", algorithm}).status);
    const std::string kind_file = box_->dir() + "/" + kT2 + "-" + algorithm + ".tar";
    RunOutput kind_backup = Tool({"backup", kT2, kind_file});
    Lxc({"config", "unset", "backups.compression_algorithm"});
    ASSERT_EQ(kind_backup.status, 0) << kind_backup.out << kind_backup.err;
    const std::string kind_export = box_->dir() + "/" + algorithm + ".export";
    auto read = backup::ReadArchive(kind_file, kind_export);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(Slurp(kind_export).substr(0, 2), "\x1f\x8b") << "a gzip stream";
  }
  const std::string file = box_->dir() + "/" + kT2 + "-xz.tar";

  // The copy an attacker would make: one key more in the export's instance
  // configuration (index.yaml and backup.yaml), the sums made anew.
  const std::string inner = box_->dir() + "/inner.tar.gz";
  auto manifest = backup::ReadArchive(file, inner);
  ASSERT_TRUE(manifest) << manifest.error().message;
  const std::string edited_export = box_->dir() + "/edited.tar.gz";
  const std::string script = R"(import re, sys, tarfile
src = tarfile.open(sys.argv[1], 'r:gz')
out = tarfile.open(sys.argv[2], 'w:gz', format=tarfile.PAX_FORMAT)
for m in src:
    f = src.extractfile(m) if m.isfile() else None
    if m.name.endswith('index.yaml') or m.name.endswith('backup.yaml'):
        text = f.read().decode()
        text = re.sub(r'^( *)image\.os: (.*)$', r'\1image.os: \2\n\1security.privileged: "true"',
                      text, flags=re.M)
        data = text.encode()
        m.size = len(data)
        import io
        f = io.BytesIO(data)
    out.addfile(m, f)
out.close()
)";
  auto made =
      RunProcess("/usr/bin/python3", {"-c", script, inner, edited_export}, Capture::kCombined);
  ASSERT_TRUE(made.status) << made.output;
  const std::string edited = box_->dir() + "/edited.tar";
  ASSERT_TRUE(backup::WriteArchive(edited, *manifest, edited_export));
  const std::string kT3 = "zarnc-t3";
  RunOutput refused = Tool({"restore", edited, kT3}, true);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, edited +
                             ": the container in it has security.privileged=true, which a tenant "
                             "container does not carry; nothing changed (restore --trust-config "
                             "keeps it)\n");
  auto listed = Lxc({"list", "-c", "n", "--format", "csv"});
  EXPECT_THAT(listed.output, ::testing::Not(HasSubstr("zarn-restore-")));
  EXPECT_THAT(listed.output, ::testing::Not(HasSubstr(kT3)));

  // The file as it was restores beside the tenant, and goes again.
  RunOutput restored = Tool({"restore", file, kT3}, true);
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(Lxc({"config", "get", kT3, "security.privileged"}).output, "\n");
  ASSERT_EQ(Tool({"delete", kT3}, true).status, 0);
}

}  // namespace
}  // namespace zarn::testing
