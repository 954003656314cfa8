// version: one line per component, whatever is missing or silent, and
// always status 0.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"

namespace zarn::testing {
namespace {

const std::string kKamailioFirstLine = "version: kamailio 5.6.3 (x86_64/linux) ";

// Kamailio's -v as Debian's 5.6 prints it.
void Kamailio(Host& host, const std::string& body) {
  host.box().StandIn("/usr/sbin/kamailio", "#!/bin/sh\n" + body + "\n");
}
// A database socket that takes connections and never answers them, for as
// long as the object lives.
class SilentSocket {
 public:
  explicit SilentSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentSocket() { ::close(fd_); }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

 private:
  int fd_;
};

// A program that is not there: a file that cannot be run.
void Missing(Host& host, const std::string& path) {
  ::chmod(host.box().StandIn(path, "").c_str(), 0644);
}

class VersionE2E : public WithKamailio {};

TEST_F(VersionE2E, OneLinePerComponentWhateverIsMissing) {
  struct Case {
    const char* golden;  // tests/golden/version/<golden>.txt
    std::function<void(Host&)> setup;
  };
  std::optional<SilentSocket> silent;
  const Case cases[] = {
      {"found",
       [](Host& h) {
         Kamailio(h, "echo '" + kKamailioFirstLine + "'\necho 'flags: USE_TCP, USE_TLS'");
       }},
      // Nothing to run, no database.
      {"missing",
       [](Host& h) {
         h.box().Env("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
         Missing(h, "/usr/bin/lxc");
         Missing(h, "/usr/sbin/kamailio");
         h.NoDatabase();
       }},
      // LXD's daemon down; a Kamailio and a database that never answer.
      {"not-answering",
       [&](Host& h) {
         h.lxc().Write(R"({"daemon": false})");
         Kamailio(h, "sleep 30");
         silent.emplace(h.box().Overlay("/var/run/mysqld") + "/mysqld.sock");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    Host host;
    c.setup(host);

    RunOutput run = host.Run({"version"});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The private server's own version, whichever it is.
    const std::string server = Services().Query("SELECT VERSION()").at(0).at(0);
    std::string out = run.out;
    if (const size_t at = out.find("mariadb: " + server + "\n"); at != std::string::npos) {
      out.replace(at + 9, server.size(), "SERVER");
    }
    ExpectGolden(std::string("version/") + c.golden + ".txt", out);
  }
}

}  // namespace
}  // namespace zarn::testing
