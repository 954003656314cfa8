// The repairs of `check --fix`, in this process against the private
// MariaDB, with LXD's client answered by the simulator
// (tests/support/database_host.h): what is removed is found by identity,
// what changed before the tenant's lock was taken is left alone, and a
// rename that stopped half-way is finished.
#include "common/tenant/repair.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/host/host_paths.h"
#include "common/tenant/drift.h"
#include "common/tenant/inventory.h"
#include "common/util/fd.h"
#include "tests/support/database_host.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kT1Uuid[] = "5eed0000-0000-4000-8000-000000000001";
constexpr char kGoneUuid[] = "5eed0000-0000-4000-8000-00000000dead";

// "A; B" as its statements.
std::vector<std::string> Statements(const std::string& sql) {
  std::vector<std::string> statements;
  size_t start = 0;
  while (start < sql.size()) {
    size_t end = sql.find("; ", start);
    statements.push_back(sql.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 2;
  }
  return statements;
}

DbRows Sorted(DbRows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The rows of the tables that hold `did`'s records (the tenant row too).
DbRows RowsOfDid(const std::string& did) {
  DbRows rows;
  for (const DbRow& row : SimulatedHost::AllRows()) {
    const std::string& table = row[0];
    const bool of_did =
        (table == "domain" && row[2] == did) || (table == "domain_attrs" && row[1] == did) ||
        (table == "dispatcher" && row[1] == did) || (table == "dialplan" && row[8] == did) ||
        (table == "zarn_tenant" && row[1] == did);
    if (of_did) {
      rows.push_back(row);
    }
  }
  return Sorted(rows);
}

// A running tenant t1 under did 5 (two DID rules, its site), as launch
// leaves it.
class RepairTest : public DatabaseHostTest {
 protected:
  void SetUp() override {
    DatabaseHostTest::SetUp();
    if (IsSkipped() || HasFailure()) {
      return;
    }
    SimulatedHost::DefaultHttpsSite();
    containers_["t1"] = Json::parse(TenantContainer("RUNNING", "10.0.3.15", "t1", kT1Uuid));
    WriteContainers();
    host_.Seed("t1", "10.0.3.15", 5);
    host_.Rule("4930123*", 5);
    host_.Rule("4940555[0-9]", 5);
  }

  void WriteContainers() {
    Json state = host_.Lxd();
    state["containers"] = containers_;
    host_.SetLxd(state);
  }

  // check: the picture and its findings.
  struct Checked {
    inventory::Snapshot snapshot;
    drift::Report report;
  };
  Checked Check() {
    auto snapshot = inventory::Gather({.loaded = false, .probe_rules = false, .networks = true});
    EXPECT_TRUE(snapshot) << snapshot.error().message;
    if (!snapshot) {
      return {};
    }
    Checked checked{.snapshot = std::move(*snapshot), .report = {}};
    checked.report = drift::Compare(checked.snapshot, {});
    return checked;
  }
  // The findings as "TENANT: EXPECTED | FOUND" (the service left out: how
  // it is named is the report's business).
  static std::vector<std::string> Findings(const drift::Report& report) {
    std::vector<std::string> lines;
    for (const auto& f : report.findings) {
      lines.push_back(f.tenant + ": " + f.expected + " | " + f.found);
    }
    return lines;
  }
  // check --fix [--prune]. With `meanwhile`: another run holds the lock of
  // tenant `held` from before the repair begins, makes that change while
  // the repair waits for the lock, and only then lets it go.
  Status Fix(bool prune, const std::function<void()>& meanwhile = {},
             const std::string& held = "") {
    Checked checked = Check();
    host_.sys().Forget();
    if (!meanwhile) {
      return Repair(checked.snapshot, checked.report, prune);
    }
    // A descriptor of its own: this process's locks do not know it, so the
    // repair waits for it as for another process's.
    std::error_code made;
    std::filesystem::create_directories(TenantLockDirectory(), made);
    ::chmod(TenantLockDirectory().c_str(), 0700);
    UniqueFd lock(
        ::open((TenantLockDirectory() + "/" + held).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      meanwhile();
      lock.reset();
    });
    Status repaired = Repair(checked.snapshot, checked.report, prune);
    other.join();
    return repaired;
  }
  std::string Printed() { return host_.sys().printed(); }

  // Records of "gone", whose container (identity kGoneUuid) LXD no longer
  // lists, under did 7 with a DID rule.
  void SeedGone(const std::string& ip = "10.0.3.9") {
    host_.Seed("gone", ip, 7, /*site=*/true, kGoneUuid);
    host_.Rule("4961*", 7);
  }

  SimulatedHost host_;
  Json containers_ = Json::object();
};

TEST_F(RepairTest, AHealthyHostHasNoFindings) {
  Checked checked = Check();
  EXPECT_EQ(Findings(checked.report), std::vector<std::string>{});
}

// An orphan's records go, found by its tenant row's identity and removed by
// its did: nothing of the running tenant beside it is touched, not even the
// operator's row under t1's did that names the orphan, nor when the
// orphan's destination is at t1's address (a tenant with records of its own
// takes no claim from an address). Records without a tenant row whose
// address is that of a container without records of its own are kept: an
// address is no proof of whose they are.
TEST_F(RepairTest, PruningAnOrphanRemovesThatDidsRowsOnly) {
  struct Case {
    const char* what;
    const char* sql;           // run after the orphan is seeded
    const char* stopped_at_9;  // a stopped container pinned to the orphan's address
    bool removed;
  };
  for (const Case& c : {
           Case{"an address of its own", "", "", true},
           Case{"its destination at the address the running tenant has now",
                "UPDATE dispatcher SET destination = 'sip:10.0.3.15:5060' WHERE setid = 7", "",
                true},
           Case{"a stopped container without records pinned to its address, but its identity "
                "is another's",
                "", "fresh", true},
           Case{"no tenant row, and a stopped container without records pinned to its address",
                "DELETE FROM zarn_tenant WHERE did = 7", "fresh", false},
       }) {
    SCOPED_TRACE(c.what);
    Database().Reset();
    SimulatedHost::DefaultHttpsSite();
    host_.Seed("t1", "10.0.3.15", 5);
    host_.Rule("4930123*", 5);
    Database().Exec("INSERT INTO domain(domain, did) VALUES ('gone.example.org', '5')");
    SeedGone();
    for (const std::string& statement : Statements(c.sql)) {
      Database().Exec(statement);
    }
    containers_.erase("fresh");
    if (*c.stopped_at_9 != '\0') {
      containers_[c.stopped_at_9] = Json::parse(TenantContainer(
          "STOPPED", "10.0.3.9", c.stopped_at_9, "5eed0000-0000-4000-8000-00000000f00d"));
    }
    WriteContainers();
    const DbRows t1 = RowsOfDid("5");
    const DbRows gone = RowsOfDid("7");
    ASSERT_FALSE(gone.empty());

    // A stopped container's own findings are reported, not fixed.
    EXPECT_TRUE(Fix(/*prune=*/true)) << Printed();
    EXPECT_EQ(RowsOfDid("5"), t1);
    EXPECT_EQ(SimulatedHost::Site("t1"), "enabled");
    if (c.removed) {
      EXPECT_THAT(Printed(), HasSubstr("I: gone: removing its Kamailio rows and DID rules\n"));
      EXPECT_EQ(RowsOfDid("7"), DbRows{});
      EXPECT_EQ(SimulatedHost::Site("gone"), "none");
    } else {
      EXPECT_THAT(Printed(), HasSubstr("I: gone: its records stay: "));
      EXPECT_THAT(Printed(), Not(HasSubstr("removing")));
      EXPECT_EQ(RowsOfDid("7"), gone);
    }
  }
}

TEST_F(RepairTest, WithoutPruneAnOrphanIsOnlyReported) {
  SeedGone();
  const DbRows before = Sorted(SimulatedHost::AllRows());
  ASSERT_TRUE(Fix(/*prune=*/false)) << Printed();
  EXPECT_THAT(Printed(), HasSubstr("I: gone: no container; --prune removes its records\n"));
  EXPECT_EQ(Sorted(SimulatedHost::AllRows()), before);
  EXPECT_EQ(SimulatedHost::Site("gone"), "enabled");
}

// The check's picture only says where to look: what another run changed
// while the repair waited for the tenant's lock is seen by the repair's own
// read under the lock, and the records are left alone.
TEST_F(RepairTest, AnOrphanThatIsNoLongerOneIsLeftAsItIs) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    const char* said;
  };
  const std::vector<Case> cases = {
      {"a container of its name appeared",
       [this] {
         containers_["gone"] =
             Json::parse(TenantContainer("RUNNING", "10.0.3.9", "gone", kGoneUuid));
         WriteContainers();
       },
       "I: gone: it has a container now; left as it is\n"},
      {"its container came back under another name",
       [this] {
         containers_["back"] = Json::parse(TenantContainer("STOPPED", "", "gone", kGoneUuid));
         WriteContainers();
       },
       "I: gone: its records are container back's now; left as they are\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database().Reset();
    SimulatedHost::DefaultHttpsSite();
    containers_.erase("gone");
    containers_.erase("back");
    WriteContainers();
    host_.Seed("t1", "10.0.3.15", 5);
    SeedGone();
    const DbRows before = Sorted(SimulatedHost::AllRows());
    EXPECT_TRUE(Fix(/*prune=*/true, c.meanwhile, "gone")) << Printed();
    EXPECT_THAT(Printed(), HasSubstr(c.said));
    EXPECT_THAT(Printed(), Not(HasSubstr("removing")));
    EXPECT_EQ(Sorted(SimulatedHost::AllRows()), before);
    EXPECT_EQ(SimulatedHost::Site("gone"), "enabled");
  }
}

// LXD renamed t1 to t2 and the run ended before the records followed: the
// container t2 has no records, and t1's tenant row names its identity. The
// repair finishes the rename, DID rules and all, with or without --prune.
TEST_F(RepairTest, ARenameThatStoppedHalfWayIsFinished) {
  for (bool prune : {false, true}) {
    SCOPED_TRACE(prune ? "--prune" : "no --prune");
    Database().Reset();
    SimulatedHost::DefaultHttpsSite();
    containers_.clear();
    containers_["t2"] = Json::parse(TenantContainer("RUNNING", "10.0.3.15", "t1", kT1Uuid));
    WriteContainers();
    host_.Seed("t1", "10.0.3.15", 5, /*site=*/true, kT1Uuid);
    host_.Rule("4930123*", 5);
    host_.Rule("4940555[0-9]", 5);
    const DbRows rules = Database().Query("SELECT match_exp, attrs FROM dialplan ORDER BY id");

    ASSERT_TRUE(Fix(prune)) << Printed();
    EXPECT_THAT(Printed(), HasSubstr("I: t2: finishing its rename from t1\n"));
    EXPECT_THAT(Printed(), Not(HasSubstr("removing")));
    EXPECT_EQ(Database().Query("SELECT domain FROM domain WHERE did = '5' ORDER BY domain"),
              (DbRows{{"10.0.3.15"}, {"t2"}, {"t2." + kHostFqdn}}));
    EXPECT_EQ(Database().Query("SELECT did, name, uuid FROM zarn_tenant"),
              (DbRows{{"5", "t2", kT1Uuid}}));
    EXPECT_EQ(Database().Query("SELECT match_exp, attrs FROM dialplan ORDER BY id"), rules);
    EXPECT_EQ(host_.File("t2", "/etc/hostname"), "t2");
    EXPECT_EQ(host_.File("t2", kPbxSettingsPath), PbxSettings("t2"));
    EXPECT_EQ(SimulatedHost::Site("t1"), "none");
    EXPECT_EQ(SimulatedHost::Site("t2"), "enabled");
    // Nothing is left for a second check.
    EXPECT_EQ(Findings(Check().report), std::vector<std::string>{});
  }
}

// A running tenant whose records name an old address is registered again
// at its container's: its did, its DID rules and the rows the operator added
// under its did (a SIP domain, a second destination with its flags and
// attributes) stay, only the address row and the tenant's destination
// change, and its tenant row records the container's NIC. An address that
// another did's rows hold is not taken from them: the repair fails naming
// that did, and the tables stay as they were.
TEST_F(RepairTest, ATenantRegisteredAtAnOldAddressIsRegisteredAgainAtItsOwn) {
  Database().Reset();
  SimulatedHost::DefaultHttpsSite();
  host_.Seed("t1", "10.0.3.20", 5);
  host_.Rule("4930123*", 5);
  Database().Exec("INSERT INTO domain(domain, did) VALUES ('sip.t1.example.org', '5')");
  Database().Exec(
      "INSERT INTO dispatcher(setid, destination, flags, priority, attrs, description) VALUES "
      "(5, 'sip:10.0.3.20:5080', 8, 2, 'weight=50;duid=fax', 't1 fax')");
  DbRows expected;
  for (DbRow row : RowsOfDid("5")) {
    for (std::string& value : row) {
      if (value == "10.0.3.20") {
        value = "10.0.3.15";
      } else if (value == "sip:10.0.3.20:5060") {
        value = "sip:10.0.3.15:5060";
      }
    }
    expected.push_back(std::move(row));
  }

  ASSERT_TRUE(Fix(/*prune=*/false)) << Printed();
  EXPECT_THAT(Printed(), HasSubstr("I: t1: registering it again in Kamailio at 10.0.3.15, with its "
                                   "DID rules\n"));
  for (DbRow& row : expected) {
    if (row[0] == "zarn_tenant") {
      row[4] = host_.Container("t1")["hwaddr"].get<std::string>();
    }
  }
  EXPECT_EQ(RowsOfDid("5"), Sorted(expected));
  // The operator's second destination is the operator's to answer for.
  EXPECT_EQ(Findings(Check().report),
            std::vector<std::string>{"t1: dispatcher sip:10.0.3.15:5060 | sip:10.0.3.15:5060, "
                                     "sip:10.0.3.20:5080"});
}

// The names in a directory, "" when there is none.
std::string Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const auto& name : names) {
    listing += name + "\n";
  }
  return listing;
}

// A dry run goes the repair's way and changes nothing: its lines are, in
// order, those the repair then prints on the same scene (an orphan, rules of
// a did without a tenant, a tenant registered at an old address whose site
// is gone), and until then no row or site has changed, no lock or run
// marker was made and no program that changes anything has run.
TEST_F(RepairTest, ADryRunListsWhatTheRepairThenDoesAndChangesNothing) {
  for (bool prune : {false, true}) {
    SCOPED_TRACE(prune ? "--prune" : "no --prune");
    Database().Reset();
    SimulatedHost::DefaultHttpsSite();
    host_.Seed("t1", "10.0.3.20", 5, /*site=*/false);
    host_.Rule("4930123*", 5);
    SeedGone();
    host_.Rule("4999*", 9);
    const DbRows before = Sorted(SimulatedHost::AllRows());
    const std::string locks = Listing(TenantLockDirectory());
    const std::string markers = Listing(RunMarkerDirectory());

    Checked checked = Check();
    host_.sys().Forget();
    ASSERT_TRUE(Repair(checked.snapshot, checked.report, prune, RepairMode::kDryRun)) << Printed();
    const std::string listed = Printed();
    EXPECT_THAT(listed, HasSubstr("I: t1: writing and enabling its site\n"));
    EXPECT_EQ(Sorted(SimulatedHost::AllRows()), before);
    EXPECT_EQ(SimulatedHost::Site("t1"), "none");
    EXPECT_EQ(SimulatedHost::Site("gone"), "enabled");
    EXPECT_EQ(Listing(TenantLockDirectory()), locks);
    EXPECT_EQ(Listing(RunMarkerDirectory()), markers);
    for (const std::string& run : host_.sys().runs()) {
      for (const char* change :
           {"reload", "a2ensite", "a2dissite", "file push", " config ", " exec ", "systemctl"}) {
        EXPECT_THAT(run, Not(HasSubstr(change)));
      }
    }

    ASSERT_TRUE(Fix(prune)) << Printed();
    EXPECT_EQ(Printed(), listed);
    EXPECT_NE(Sorted(SimulatedHost::AllRows()), before);
    EXPECT_EQ(SimulatedHost::Site("t1"), "enabled");
  }
}

TEST_F(RepairTest, AnAddressAnotherDidHoldsIsNotTakenFromIt) {
  Database().Reset();
  SimulatedHost::DefaultHttpsSite();
  containers_["t4"] = Json::parse(TenantContainer("STOPPED", "", "t4"));
  WriteContainers();
  host_.Seed("t1", "10.0.3.20", 5);
  host_.Rule("4930123*", 5);
  host_.Seed("t4", "10.0.3.15", 8);
  const DbRows before = Sorted(SimulatedHost::AllRows());

  auto fixed = Fix(/*prune=*/true);
  ASSERT_FALSE(fixed) << Printed();
  EXPECT_THAT(fixed.error().message, HasSubstr("t1: "));
  EXPECT_THAT(fixed.error().message, HasSubstr("did 8"));
  EXPECT_EQ(Sorted(SimulatedHost::AllRows()), before);
}

}  // namespace
}  // namespace zarn::testing
