// The tool as the SIP routing database tests run it: in a sandbox with the
// private MariaDB (and, if asked, the private Kamailio's control socket)
// bind-mounted where the tool looks, host name pbx.example.net, and a
// stand-in LXD client that lists the containers the test names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/kamailio_services.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_system.h"

namespace zarn::testing {

inline const std::string kFqdn = "pbx.example.net";

// kamcmd as Kamailio 5.6 answers when every reload works; each call is
// appended to the log ($LOG) before `body` runs.
inline std::string KamcmdScript(const std::string& log, const std::string& body = "") {
  return "#!/bin/sh\nLOG='" + log + "'\necho \"$*\" >> \"$LOG\"\n" + body +
         "[ \"$1\" = dispatcher.reload ] && echo 'Ok. Dispatcher successfully reloaded.'\nexit 0\n";
}

class Tool {
 public:
  enum class Kamcmd { kReal, kStandIn };

  explicit Tool(Kamcmd kamcmd = Kamcmd::kStandIn, const std::string& fqdn = kFqdn)
      : services_(*KamailioServices::Get()) {
    services_.BindInto(sandbox_, kamcmd == Kamcmd::kReal);
    sandbox_.Fqdn(fqdn);
    containers_ = sandbox_.dir() + "/containers";
    kamcmd_log_ = sandbox_.dir() + "/kamcmd.log";
    Spit(containers_, "");
    Spit(kamcmd_log_, "");
    sandbox_.StandIn(
        "/usr/bin/lxc",
        "#!/bin/sh\n"
        "[ \"$*\" = 'list -c n --format csv' ] || { echo \"unexpected: $*\" >&2; exit 2; }\n"
        "[ -e '" +
            containers_ +
            ".broken' ] && { echo 'Error: LXD unavailable' >&2; exit 1; }\n"
            "cat '" +
            containers_ + "'\n");
    if (kamcmd == Kamcmd::kStandIn) {
      sandbox_.StandIn("/usr/sbin/kamcmd", KamcmdScript(kamcmd_log_));
      // The stand-in takes a reload at any time.
      Spit(sandbox_.Overlay("/etc/zarn-lxc") + "/zarn-lxc.conf", "kamailio_reload_delta = 0\n");
    }
  }

  Sandbox& sandbox() { return sandbox_; }
  KamailioServices& services() { return services_; }

  // What `lxc list -c n --format csv` prints.
  void Containers(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
      text += name + "\n";
    }
    Spit(containers_, text);
  }
  void BreakContainerList() { Spit(containers_ + ".broken", ""); }

  // A stand-in kamcmd with more to say before the success answer (the
  // script's body sees the method in $1 and may exit).
  void KamcmdStandIn(const std::string& body) {
    sandbox_.StandIn("/usr/sbin/kamcmd", KamcmdScript(kamcmd_log_, body));
  }
  // The methods the stand-in kamcmd was called with, one per line.
  std::string KamcmdCalls() const { return Slurp(kamcmd_log_); }

  RunOutput Run(const std::vector<std::string>& args, const std::string& input = "") const {
    return sandbox_.Run(args, input);
  }

 private:
  KamailioServices& services_;
  Sandbox sandbox_;
  std::string containers_;
  std::string kamcmd_log_;
};

// A fixture with the services running and the tables empty.
class KamailioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARN_REQUIRE_KAMAILIO_SERVICES();
    services().ResetTables();
  }
  KamailioServices& services() { return *KamailioServices::Get(); }
  std::vector<Row> Query(const std::string& sql) { return services().Query(sql); }
};

// A KamailioTest that calls the database operations directly, over a
// connection of its own to the kamailio database (not the one Exec and
// Query use).
class KamailioConnectedTest : public KamailioTest {
 protected:
  void SetUp() override {
    KamailioTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    auto db = mysql::Connection::Create(
        {.socket = services().mysql_socket(), .user = "root", .database = "kamailio"});
    ASSERT_TRUE(db && db->Ping());
    db_.emplace(std::move(*db));
  }
  mysql::Connection& db() { return *db_; }

  std::optional<mysql::Connection> db_;
};

// A KamailioConnectedTest that calls the record operations, with kamcmd
// answered by a scripted system as Kamailio 5.6 answers each reload once.
class KamailioRowsTest : public KamailioConnectedTest {
 protected:
  void SetUp() override {
    KamailioConnectedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    sys_.Answer({"/usr/sbin/kamcmd", "dispatcher.reload"},
                Ok("Ok. Dispatcher successfully reloaded.\n"));
    sys_.Answer({"/usr/sbin/kamcmd", "domain.reload"}, Ok());
    sys_.Answer({"/usr/sbin/kamcmd", "dialplan.reload"}, Ok());
    sys_.Answer({"/usr/sbin/kamcmd", "htable.reload", "did"}, Ok());
    sys_.Answer({"/usr/sbin/kamcmd", "mtree.reload", "did_prefix"}, Ok());
  }

  ScriptedSystem sys_;
};

}  // namespace zarn::testing
