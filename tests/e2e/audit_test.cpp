// The audit line of each change, as the system log receives it: the test
// binds the datagram socket the runs see as /dev/log.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"

namespace zarn::testing {
namespace {

// A system log: a datagram socket bound in the sandbox's directory.
class SystemLog {
 public:
  explicit SystemLog(Host& host) : path_(host.box().dir() + "/syslog.sock") {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    host.box().Syslog(path_);
  }
  ~SystemLog() { ::close(fd_); }
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // The datagrams received so far, each as "<PRIORITY> TAG: LINE" (the
  // time stamp and the process number left out).
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0;) {
      const std::string datagram(buffer, static_cast<size_t>(n));
      static const std::regex kForm(
          R"(^(<[0-9]+>)[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} ([a-z-]+)\[[0-9]+\]: (.*)$)");
      std::smatch parts;
      if (std::regex_match(datagram, parts, kForm)) {
        lines.push_back(parts[1].str() + " " + parts[2].str() + ": " + parts[3].str());
      } else {
        lines.push_back("not in syslog's form: " + datagram);
      }
    }
    return lines;
  }
  // Fills the socket's queue until it takes no more.
  void Fill() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const std::string datagram(1024, 'x');
    while (::sendto(sender, datagram.data(), datagram.size(), 0,
                    reinterpret_cast<sockaddr*>(&address), sizeof address) >= 0) {
    }
    ::close(sender);
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class AuditE2E : public WithKamailio {};

// authpriv (10) with notice (5) or warning (4).
const std::string kOk = "<85> zarn-lxc: ";
const std::string kFailed = "<84> zarn-lxc: ";

TEST_F(AuditE2E, OneLinePerChangingRun) {
  {  // A launch: each change in the order made.
    Host host;
    SystemLog log(host);

    RunOutput run = host.Run({"launch", "tenant-image", "web01", "--mem", "1GB", "--hd", "15GB"});

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(log.Lines(),
                ::testing::ElementsAre(
                    kOk + "command=\"launch\" tenants=web01 changes=\"container web01 created; "
                          "container web01: device root added; container web01: device eth0 set; "
                          "container web01 started; PBX proxy settings of web01 written; Kamailio "
                          "rows of web01 written; site of web01 written\" outcome=ok"));
  }
  {  // A start LXD refuses, and a command that changes nothing: no line.
    Host host(OneContainer("web01", Container("STOPPED", "")));
    SystemLog log(host);
    host.FailLxc("start *", 1, "", "Error: boom\nTry `lxc info --show-log web01`\n");

    RunOutput run = host.Run({"start", "web01"});
    RunOutput list = host.Run({"list"});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_THAT(log.Lines(),
                ::testing::ElementsAre(kFailed + "command=\"start\" tenants=web01 changes=none "
                                                 "outcome=failed error=\"Error: boom\""));
  }
  {  // A delete, as the manual shows it.
    Host host(OneContainer("web01", Container("RUNNING", "10.0.3.15")));
    host.Seed("web01", "10.0.3.15", 3);
    SystemLog log(host);

    RunOutput run = host.Run({"delete", "web01"});

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(log.Lines(),
                ::testing::ElementsAre(
                    kOk + "command=\"delete\" tenants=web01 changes=\"Kamailio rows of web01 "
                          "removed (did 3); container web01 stopped; container web01 deleted; "
                          "site of web01 removed\" outcome=ok"));
  }
  {  // An import: the tenants whose rules it replaced, never a rule.
    Host host(R"({"containers": {"t1": )" + Container("RUNNING", "10.0.3.15") + R"(, "t2": )" +
              Container("RUNNING", "10.0.3.16") + "}}");
    host.Seed("t1", "10.0.3.15", 1);
    host.Seed("t2", "10.0.3.16", 2);
    SystemLog log(host);
    const std::string rules = host.box().dir() + "/rules.csv";
    Spit(rules, "\"Tenant name\",\"Pattern\"\nt1,4930123*\nt2,4940*\n");

    RunOutput run = host.Run({"did", "import", rules});

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(log.Lines(),
                ::testing::ElementsAre(kOk + "command=\"did import\" tenants=t1,t2 changes=\"DID "
                                             "rules replaced: 2 rules\" outcome=ok"));
  }
  {  // The dry runs change nothing: no line, though they print what would change.
    Host host(OneContainer("web01", Container("RUNNING", "10.0.3.15")));
    host.Seed("web01", "10.0.3.15", 3);
    SystemLog log(host);
    const std::string rules = host.box().dir() + "/rules.csv";
    Spit(rules, "\"Tenant name\",\"Pattern\"\nweb01,4930123*\n");

    RunOutput import = host.Run({"did", "import", "--dry-run", rules});
    RunOutput fix = host.Run({"check", "--fix", "--dry-run"});

    ASSERT_EQ(import.status, 0) << import.err;
    EXPECT_NE(fix.status, 1) << fix.err;
    EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
  }
}

// A system log that takes nothing more loses the line; the run goes on as
// ever.
TEST_F(AuditE2E, AFullSystemLogNeitherFailsNorHoldsTheRun) {
  Host host(OneContainer("web01", Container("STOPPED", "10.0.3.15")));
  SystemLog log(host);
  log.Fill();

  RunOutput run = host.Run({"start", "web01"});

  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace zarn::testing
