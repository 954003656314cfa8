// The in-process tests of the units that both write rows and run programs
// (the repair, a tenant's backup and restore, a rename's records): the code
// under test runs in the test program itself, against a private MariaDB with
// Kamailio's schema, with every program it runs answered through the
// scripted system (LXD's client by the simulator tests/support/lxcsim.py).
//
// DatabaseHostEnvironment (one per test program, before the first test)
// moves the program into namespaces of its own: a network namespace whose
// bridge lxdbr0 carries 10.0.3.1/24 (the tenant network), and a mount
// namespace with a fresh tmpfs over /run (MariaDB's socket directory there
// is the private server's) and over /etc/apache2 (empty site directories).
// It starts one private mariadbd (its own data, temporary and run
// directories, no network) and points the tool's settings at the private
// host. Nothing of the host's own MariaDB, Apache, LXD or run state is
// touched, and test programs can run side by side.
//
//   ::testing::AddGlobalTestEnvironment(new DatabaseHostEnvironment);
//   class RepairTest : public DatabaseHostTest {};
//   TEST_F(RepairTest, ...) { host().Seed("t1", "10.0.3.15", 5); ... }
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/json.h"
#include "tests/support/private_mariadb.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_system.h"

namespace zarn::testing {

inline const std::string kHostFqdn = "pbx.example.net";
inline const std::string kHostProxy = "10.0.3.1";
inline const std::string kPbxSettingsPath = "/etc/asterisk/quenta/sip__35-1-proxycfg.conf";

// The private MariaDB of the test program, reached through the host's
// socket path (/var/run/mysqld/mysqld.sock); null when it could not be
// started (start_failure() says why).
class PrivateDatabase : private PrivateMariaDb {
 public:
  // The private MariaDB's (tests/support/private_mariadb.h).
  using PrivateMariaDb::Db;
  using PrivateMariaDb::Exec;
  using PrivateMariaDb::Query;
  using PrivateMariaDb::ResetTables;

  static PrivateDatabase* Get();
  static const std::string& start_failure();

  // The tables emptied as ResetTables does and the site directories
  // emptied, as on a host where the tool has not run yet.
  void Reset();

 private:
  friend class DatabaseHostEnvironment;
  PrivateDatabase() = default;
  bool StartHost(std::string* why);
  void StopHost();

  std::string dir_;
};

class DatabaseHostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

// Skips (or, where CI requires the real services, fails) a test when the
// private MariaDB is not running.
#define ZARN_REQUIRE_PRIVATE_DATABASE()                                \
  ZARN_SKIP_UNLESS(::zarn::testing::PrivateDatabase::Get() != nullptr, \
                   "the private MariaDB could not be started: " +      \
                       ::zarn::testing::PrivateDatabase::start_failure())

// The host around the code under test, for one test: the scripted system
// with LXD's client answered by the simulator (state and log in a
// directory of the test's own; both "lxc" and "/usr/bin/lxc"), kamcmd's
// reloads, systemctl and hostname answered, and a2ensite and a2dissite
// linking and unlinking sites in /etc/apache2/sites-enabled as Debian's do.
class SimulatedHost {
 public:
  explicit SimulatedHost(const std::string& lxd_state = "{}");
  ~SimulatedHost();
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  ScriptedSystem& sys() { return sys_; }
  const std::string& dir() const { return dir_; }

  // The simulator's whole state, and one container's entry (null: none).
  Json Lxd() const;
  void SetLxd(const Json& state) const;
  Json Container(const std::string& name) const;
  // A file inside a container; "" when there is none.
  std::string File(const std::string& container, const std::string& path) const;
  // LXD's calls so far, each as "lxc ARG..." (the program as the tool named it).
  std::vector<std::string> LxdCalls() const;
  // LXD refuses calls beginning with `words` (blank-separated, without the
  // program) with this status and standard error, `times` times (-1: all),
  // and changes nothing.
  void FailLxd(const std::string& words, int status, const std::string& stderr_text,
               int times = -1) const;

  // A tenant's records as the tool writes them: its tenant row (with the
  // identity `uuid`, by default that of the container of that name when LXD
  // has one), its name, tenant-domain and address rows under `did`, its
  // setid attribute and its dispatcher destination; with `site`, its site
  // written and enabled.
  void Seed(const std::string& name, const std::string& ip, int did, bool site = true,
            const std::string& uuid = "") const;
  // The host's default HTTPS site, enabled, as the demo installs it.
  static void DefaultHttpsSite();
  // A DID rule of dialplan 1 routed to `did`.
  void Rule(const std::string& pattern, int did) const;
  // "none", "written" (not enabled) or "enabled".
  static std::string Site(const std::string& name);

  // Every row the tool keeps of its tenants, in an order that does not
  // depend on ids: domain, domain_attrs, dispatcher, dialplan, zarn_tenant.
  static DbRows AllRows();

 private:
  ProcessResult RunLxd(const std::string& program, const std::vector<std::string>& args,
                       Capture capture) const;

  std::string dir_;
  std::string state_;
  std::string log_;
  ScriptedSystem sys_;
};

// A simulator entry for a tenant container as launch leaves it: its limits,
// host name and hosts file, its PBX settings for `name`, its device pinned
// to `ip` and filtered.
std::string TenantContainer(const std::string& state, const std::string& ip,
                            const std::string& name, const std::string& uuid = "");
// The PBX settings file the tool writes for tenant `name`.
std::string PbxSettings(const std::string& name);

// A test against the private host: the database reset before each test.
class DatabaseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARN_REQUIRE_PRIVATE_DATABASE();
    PrivateDatabase::Get()->Reset();
  }
  static PrivateDatabase& Database() { return *PrivateDatabase::Get(); }
};

}  // namespace zarn::testing
