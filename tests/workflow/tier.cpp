#include "tests/workflow/tier.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>

#include "common/util/process.h"
#include "tests/support/lxd_project.h"
#include "tests/support/network.h"
#include "tests/support/sandbox.h"
#include "tests/support/tenant_probes.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

// The tier's network and, inside it, MariaDB and Kamailio for the whole
// program.
BridgedNetwork* network = nullptr;
std::string network_problem = "not set up";
std::string lxd_problem = "not set up";

// The namespace plays the host: the firewall the host puts before its
// tenants (tests/setup/lib/services.sh), on the namespace's interface on the
// bridge. "" when it is in place.
std::string ApplyTenantFirewall() {
  const std::string services_sh = std::string(ZARN_SOURCE_DIR) + "/tests/setup/lib/services.sh";
  auto applied =
      RunProcess("/bin/bash",
                 {"-c", "source \"$0\" && tenant_firewall_rules \"$1\" | /usr/sbin/nft -f -",
                  services_sh, kTarget.bridge},
                 Capture::kCombined);
  if (!applied.status) {
    return "the tenant firewall (nft): " + applied.output;
  }
  return "";
}

class TierEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    UseClient(kTarget.client);
    // The tool lists, checks and repairs only the tier's own containers.
    lxd_problem = LxdProject::Enter(kTarget.project, kTarget.config_env);
    network = new BridgedNetwork(kTarget.client, kTarget.bridge);
    network_problem = network->Enter();
    if (network_problem.empty()) {
      network_problem = ApplyTenantFirewall();
    }
    if (network_problem.empty()) {
      std::string why;
      // Whatever comes from the bridge's network is a tenant's.
      KamailioServices::Start(&why, {"udp:" + network->address() + ":5060"},
                              /*reload_limit=*/true, {network->cidr()});
    }
  }
  void TearDown() override {
    KamailioServices::Stop();
    delete network;
    network = nullptr;
    LxdProject::Leave();
  }
};

[[maybe_unused]] ::testing::Environment* const kServices =
    ::testing::AddGlobalTestEnvironment(new TierEnvironment);

bool LxdReady() {
  return fs::exists(Client()) && Lxc({"info"}).status && Lxc({"image", "info", kImage}).status;
}

void DeleteTestContainers() {
  std::istringstream names(
      RunProcess(Client(), {"list", "-c", "n", "--format", "csv"}, Capture::kStdout).output);
  std::string name;
  while (names >> name) {
    if (name.starts_with(kPrefix)) {
      Lxc({"delete", "--force", name});
    }
  }
}

}  // namespace

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

std::string State(const std::string& name) {
  return FirstWord(RunProcess(Client(), {"list", "-c", "s", "--format", "csv", "^" + name + "$"},
                              Capture::kStdout)
                       .output);
}
std::string Address(const std::string& name) {
  return FirstWord(RunProcess(Client(), {"list", "-c", "4", "--format", "csv", "^" + name + "$"},
                              Capture::kStdout)
                       .output);
}

std::string ProxyAddress() {
  return network->address();
}

std::string Settings(const std::string& name) {
  return "[general](+)\noutboundproxy=" + ProxyAddress() + ",force\nfromdomain=" + name + "." +
         kFqdn + "\n[proxy-cfg](!)\n";
}

std::string ForwardedByKamailio(const std::string& method, const std::string& uri) {
  return ForwardedFrom(ProxyAddress(), method, uri);
}

void ExpectRoutedTo(const std::string& method, const std::string& uri, const std::string& at,
                    const std::string& call_id) {
  SCOPED_TRACE(uri + " to " + at);
  EXPECT_EQ(SipToKamailio(method, uri, call_id), "SIP/2.0 200 OK\n");
  EXPECT_THAT(ArrivedAt(at, call_id), ::testing::StartsWith(ForwardedByKamailio(method, uri)));
}

Sandbox* TenantLifecycle::box_ = nullptr;
ApacheServer* TenantLifecycle::apache_ = nullptr;
std::string TenantLifecycle::problem_;

void TenantLifecycle::SetUpTestSuite() {
  if (!network_problem.empty()) {
    problem_ =
        std::string("the tier's network on the bridge ") + kTarget.bridge + ": " + network_problem;
    return;
  }
  if (!lxd_problem.empty()) {
    problem_ = "the tier's project: " + lxd_problem;
    return;
  }
  if (!LxdReady()) {
    problem_ = Client() + " reaches no daemon or the image zarn-test is missing (run " +
               kTarget.setup + ")";
    return;
  }
  Lxc({"list"});  // the client's first-run notice, if any, goes here
  DeleteTestContainers();
  if (!KamailioServices::Get()) {
    problem_ = "MariaDB and Kamailio could not be started: " + KamailioServices::start_failure();
    return;
  }
  box_ = new Sandbox;
  // The tier's own tenant locks and notes, apart from the host's.
  box_->Overlay("/run/zarn-lxc");
  if (*kTarget.settings != '\0') {
    Spit(box_->Overlay("/etc/zarn-lxc") + "/zarn-lxc.conf", kTarget.settings);
  }
  if (Client() != "/usr/bin/lxc") {
    // Whatever the tool runs reaches this tier's daemon, never the host's
    // LXD.
    box_->StandIn("/usr/bin/lxc", "#!/bin/sh\necho 'lxc: not in this tier' >&2\nexit 1\n");
  }
  KamailioServices::Get()->BindInto(*box_, /*real_kamcmd=*/true);
  apache_ = new ApacheServer(*box_, "127.0.0.1", kFqdn);
  problem_ = apache_->Start();
}

void TenantLifecycle::TearDownTestSuite() {
  delete apache_;
  apache_ = nullptr;
  delete box_;
  box_ = nullptr;
  if (LxdReady()) {
    DeleteTestContainers();
  }
}

void TenantLifecycle::SetUp() {
  ZARN_SKIP_UNLESS(problem_.empty(), problem_);
  services().ResetTables();
  // With the tables, the tenant sites a case left go too: the tool gives
  // the next case's tenants the lowest free addresses again, which a site
  // left behind would still name.
  for (const char* dir : {"/sites-enabled", "/sites-available"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(apache().conf() + dir, error)) {
      if (entry.path().filename().string().starts_with("container-" + kPrefix)) {
        fs::remove(entry.path(), error);
      }
    }
  }
  ForgetNeighbours();
}

void ForgetNeighbours() {
  RunProcess("/usr/sbin/ip", {"neigh", "flush", "dev", kTarget.bridge}, Capture::kNone);
}

RunOutput TenantLifecycle::Tool(const std::vector<std::string>& args, bool reloads) {
  int generation = apache().Generations();
  RunOutput run = box_->Run(args);
  if (reloads && run.status == 0) {
    EXPECT_TRUE(apache().WaitForGeneration(generation)) << Slurp(apache().ErrorLog());
  }
  return run;
}

std::string TenantLifecycle::Pull(const std::string& name, const std::string& path) {
  std::string dir = box_->dir() + "/pulled";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto pulled = Lxc({"file", "pull", name + path, dir + "/file"});
  EXPECT_TRUE(pulled.status) << name << path << ": " << pulled.output;
  return Slurp(dir + "/file");
}

}  // namespace zarn::testing
