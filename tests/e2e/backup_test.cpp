// backup, restore, backups and delete --backup of the real binary against
// the LXD client simulator (its export, import, snapshot and copy), the
// private MariaDB and Kamailio, and the stand-in site tools.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zarn-lxc/backup.h"
#include "common/backup/backup.h"
#include "common/util/file.h"
#include "common/util/process.h"
#include "tests/e2e/host.h"
#include "tests/e2e/tenants.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;

const std::string kMarkerPath = "/var/lib/asterisk/marker";
const std::string kMarker = "calls since 2019: 48211\n";

class BackupE2E : public WithKamailio {
 protected:
  // A wired running tenant t1 under did 5 with two DID rules, limits and a
  // marker file in its PBX's data directory.
  static void Wire(Host& host) {
    host.RealKamcmd();
    host.DefaultHttpsSite();
    host.Seed("t1", "10.0.3.15", 5);
    AddRule("4930123*", 5);
    AddRule("4940555[0-9]", 5);
    ReloadKamailio();
    host.lxc().SetFile("t1", kMarkerPath, kMarker);
  }
  static std::string TenantHost() {
    return R"({"containers": {"t1": )" +
           TenantContainer("RUNNING", "10.0.3.15", "t1", Settings("t1"),
                           R"({"limits.memory": "1GiB", "limits.memory.enforce": "hard"})") +
           "}}";
  }
  static Rows RulesOf(const std::string& did) {
    return Services().Query("SELECT match_exp FROM dialplan WHERE attrs = '" + did +
                            "' ORDER BY match_exp");
  }
  static std::string DidOf(const std::string& name) {
    Rows rows = Services().Query("SELECT did FROM domain WHERE domain = '" + name + "'");
    return rows.empty() ? "" : rows[0][0];
  }
};

// The tenant as a restore must leave it: running, its marker, its rules
// under its did, its site enabled, no restore mark, and check clean.
void ExpectWhole(Host& host, const std::string& name, const std::string& did) {
  SCOPED_TRACE(name);
  Json c = host.lxc().Container(name);
  ASSERT_FALSE(c.is_null());
  EXPECT_EQ(c["state"].get<std::string>(), "RUNNING");
  EXPECT_EQ(host.File(name, kMarkerPath), kMarker);
  EXPECT_EQ(host.File(name, kSettings), Settings(name));
  EXPECT_EQ(c["config"]["limits.memory"].get<std::string>(), "1GiB");
  EXPECT_TRUE(c["config"]["user.zarn-lxc.restore"].is_null());
  Rows rows = Services().Query("SELECT did FROM domain WHERE domain = '" + name + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], did);
  EXPECT_EQ(Services().Query("SELECT match_exp FROM dialplan WHERE attrs = '" + did +
                             "' ORDER BY match_exp"),
            (Rows{{"4930123*"}, {"4940555[0-9]"}}));
  EXPECT_EQ(host.Site(name), "enabled");
  RunOutput check = host.Run({"check", name});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(BackupE2E, BackupDeleteRestoreAndRestoreUnderANewName) {
  Host host(TenantHost());
  Wire(host);
  const std::string file = host.box().dir() + "/t1.tar";

  RunOutput backup = host.Run({"backup", "t1", file});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_THAT(backup.out, HasSubstr("Backup of t1 written to " + file + "\n"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A running tenant is exported from a copy of a snapshot, and keeps
  // running; neither the copy nor the snapshot is left.
  EXPECT_EQ(host.lxc().Container("t1")["state"].get<std::string>(), "RUNNING");
  EXPECT_EQ(host.lxc().Container("t1")["starts"].get<int>(), 0);
  EXPECT_EQ(host.lxc().State()["containers"].size(), 1u);
  EXPECT_TRUE(host.lxc().Container("t1")["snapshots"].empty());
  EXPECT_EQ(host.Left(), "");

  ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
  ASSERT_TRUE(host.lxc().Container("t1").is_null());
  ASSERT_EQ(DidOf("t1"), "");

  RunOutput restore = host.Run({"restore", file});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_THAT(restore.out, HasSubstr("Restored t1 from " + file + "\n"));
  EXPECT_EQ(host.Left(), "");
  ExpectWhole(host, "t1", "5");

  // Under another name, with did 5 taken meanwhile (a copy beside the
  // original would share its numbers, which ring only one of them): a new
  // did, and the rules follow.
  ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
  host.Seed("t9", "10.0.3.99", 5, /*site=*/false);
  RunOutput again = host.Run({"restore", file, "t2"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const std::string did = DidOf("t2");
  EXPECT_NE(did, "5");
  ExpectWhole(host, "t2", did);
  EXPECT_EQ(host.File("t2", "/etc/hostname"), "t2");
}

// Every column of the rows a tenant's routing is made of comes back: an
// operator's dispatcher row with its flags and attributes, and a DID rule
// of another shape with its priority, length, substitution and replacement.
TEST_F(BackupE2E, RowsComeBackWithEveryColumn) {
  Host host(TenantHost());
  Wire(host);
  Services().Exec(
      "INSERT INTO dispatcher(setid, destination, flags, priority, attrs, description) VALUES "
      "(5, 'sip:10.0.3.15:5080', 8, 2, 'weight=50;duid=fax', 't1 fax')");
  Services().Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (1, 5, 1, '^4989555(1|2)$', 10, '^49(.*)$', '0\\1', '5')");
  const std::string dispatcher =
      "SELECT destination, flags, priority, attrs, description FROM dispatcher WHERE setid = 5 "
      "AND description = 't1 fax'";
  const std::string dialplan =
      "SELECT dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp FROM dialplan "
      "WHERE attrs = '5' ORDER BY match_exp";
  const Rows destinations = Services().Query(dispatcher);
  const Rows rules = Services().Query(dialplan);
  ASSERT_EQ(destinations.size(), 1u);
  ASSERT_EQ(rules.size(), 3u);
  const std::string file = host.box().dir() + "/t1.tar";
  ASSERT_EQ(host.Run({"backup", "t1", file}).status, 0);
  ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
  ASSERT_EQ(Services().Query(dialplan), Rows{});
  RunOutput restore = host.Run({"restore", file});
  // `check` reports the operator's second destination, as it did before
  // the backup: exit 2 after the restore itself succeeded.
  ASSERT_EQ(restore.status, 2) << restore.out << restore.err;
  EXPECT_THAT(restore.out, HasSubstr("Restored t1 from " + file + "\n"));
  EXPECT_EQ(Services().Query(dispatcher), destinations);
  EXPECT_EQ(Services().Query(dialplan), rules);
}

// A stopped tenant has no address LXD reports: its backup records the one it
// is registered with, and a restore, with the address recorded or (a file
// of an older version) not, leaves only the new address's rows: the tool's
// rows are known by their shape.
TEST_F(BackupE2E, AStoppedTenantComesBackWithItsNewAddressOnly) {
  Host host(R"({"containers": {"t1": )" +
            TenantContainer("STOPPED", "", "t1", Settings("t1"),
                            R"({"limits.memory": "1GiB", "limits.memory.enforce": "hard"})") +
            "}}");
  Wire(host);
  const std::string dir = host.box().dir();
  const std::string file = dir + "/t1.tar";
  ASSERT_EQ(host.Run({"backup", "t1", file}).status, 0);
  auto manifest = backup::ReadArchive(file, dir + "/inner");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_FALSE(manifest->running);
  EXPECT_EQ(manifest->address, "10.0.3.15");
  backup::Manifest unrecorded = *manifest;
  unrecorded.address = "";
  const std::string older = dir + "/older.tar";
  ASSERT_TRUE(backup::WriteArchive(older, unrecorded, dir + "/inner"));

  for (const std::string& path : {file, older}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
    RunOutput restore = host.Run({"restore", path});
    ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
    const std::string address = host.lxc().Container("t1")["ipv4"][0].get<std::string>();
    ASSERT_NE(address, "10.0.3.15");
    EXPECT_EQ(Services().Query("SELECT destination FROM dispatcher WHERE setid = 5"),
              (Rows{{"sip:" + address + ":5060"}}));
    EXPECT_EQ(Services().Query("SELECT domain FROM domain WHERE did = '5' ORDER BY domain"),
              (Rows{{address}, {"t1"}, {"t1." + std::string(kFqdn)}}));
  }
}

// Numbers another tenant routes are restored when the operator asks, and
// a domain row an operator added is kept and said to be one. The rule "*"
// passes: it is a DID pattern by the rule `did import` takes patterns by
// (a tenant's catch-all, matched after every other rule), so a restore
// takes it as an import would.
TEST_F(BackupE2E, NumbersAndAnOperatorsDomainRestoredWhenAsked) {
  Host host(TenantHost());
  Wire(host);
  const std::string dir = host.box().dir();
  const std::string good = dir + "/good.tar";
  ASSERT_EQ(host.Run({"backup", "t1", good}).status, 0);
  auto manifest = backup::ReadArchive(good, dir + "/inner");
  ASSERT_TRUE(manifest) << manifest.error().message;
  manifest->records.rules.push_back({"*"});
  manifest->records.domains.push_back({"pbx.customer.example"});
  const std::string edited = dir + "/edited.tar";
  ASSERT_TRUE(backup::WriteArchive(edited, *manifest, dir + "/inner"));

  RunOutput restore = host.Run({"restore", edited, "t3", "--numbers"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_THAT(restore.out + restore.err,
              HasSubstr("domain pbx.customer.example is a row an operator added: kept"));
  const std::string did = DidOf("t3");
  ASSERT_NE(did, "");
  EXPECT_NE(did, "5");
  EXPECT_EQ(RulesOf(did), (Rows{{"*"}, {"4930123*"}, {"4940555[0-9]"}}));
  EXPECT_EQ(DidOf("pbx.customer.example"), did);
  EXPECT_EQ(RulesOf("5"), (Rows{{"4930123*"}, {"4940555[0-9]"}}));
}

// Whatever compression the server's backups.compression_algorithm names,
// the export is asked for as gzip, so that a restore reads the tool's own
// files; and it is read back before the backup is reported.
TEST_F(BackupE2E, AServerThatCompressesOtherwiseStillGivesARestorableFile) {
  for (const std::string algorithm : {"xz", "bzip2", "none"}) {
    SCOPED_TRACE(algorithm);
    Host host(TenantHost());
    Wire(host);
    Json state = host.lxc().State();
    state["compression"] = algorithm;
    host.lxc().Write(state.dump());
    const std::string file = host.box().dir() + "/t1.tar";
    RunOutput backup = host.Run({"backup", "t1", file});
    ASSERT_EQ(backup.status, 0) << backup.err;
    ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
    RunOutput restore = host.Run({"restore", file});
    EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
    ExpectWhole(host, "t1", "5");
  }
}

// Every refusal happens before anything changes, with one line naming what
// is wrong.
TEST_F(BackupE2E, RefusedRestoresChangeNothing) {
  Host host(TenantHost());
  Wire(host);
  const std::string dir = host.box().dir();
  const std::string good = dir + "/good.tar";
  ASSERT_EQ(host.Run({"backup", "t1", good}).status, 0);
  // The variants are made from the good file's own parts.
  const std::string inner = dir + "/inner";
  auto manifest = backup::ReadArchive(good, inner);
  ASSERT_TRUE(manifest) << manifest.error().message;
  auto variant = [&](const std::string& name, const std::function<void(backup::Manifest&)>& edit) {
    backup::Manifest m = *manifest;
    edit(m);
    std::string path = dir + "/" + name;
    EXPECT_TRUE(backup::WriteArchive(path, m, inner));
    return path;
  };
  const std::string bytes = ReadFile(good).value();
  auto raw = [&](const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(ReplaceFile(path, content, {}));
    return path;
  };
  std::string flipped = bytes;
  // A byte of the export itself: its header is the first block named so.
  flipped[bytes.find("container.tar.gz") + 512 + 20] ^= 0x20;

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"older format",
       {variant("old.tar", [](auto& m) { m.format = 0; })},
       "backup format 0 is not the format 1 this zarn-lxc reads"},
      {"truncated", {raw("cut.tar", bytes.substr(0, bytes.size() / 2))}, "the file is truncated"},
      {"wrong checksum",
       {raw("flipped.tar", flipped)},
       "the checksum of container.tar.gz is wrong: the file is damaged"},
      {"manifest not the container inside",
       {variant("other.tar", [](auto& m) { m.export_name = "web09"; })},
       "the manifest does not match the container inside: it names web09, the export holds "},
      {"new name breaks the rule", {good, "t_3"}, "invalid container name \"t_3\""},
      {"manifest name breaks the rule",
       {variant("badname.tar", [](auto& m) { m.name = "t_1"; })},
       "the manifest's container name fails the container-name rule"},
      {"not a backup",
       {raw("notes.tar", "just some notes\n")},
       "not a zarn-lxc backup (no manifest.json at its start)"},
      {"name LXD lists", {good}, "container t1 exists: LXD lists it; nothing changed"},
      {"name the database holds",
       {good, "gone"},
       "gone is registered in Kamailio's database (did 9); nothing changed"},
      {"a member on a single host",
       {good, "t5", "--target", "m2"},
       "LXD is not a cluster here: there is no member m2"},
      // The manifest's rows, judged as `did import` judges its rows; each
      // restored beside t1 under a name of its own.
      {"a rule that is no pattern",
       {variant("drop.tar", [](auto& m) { m.records.rules.push_back({"not a pattern; DROP"}); }),
        "t3"},
       "the manifest's rule \"not a pattern; DROP\" fails the DID-pattern rule"},
      {"a rule of no match operator the dialplan has",
       {variant("op.tar",
                [](auto& m) { m.records.rules.push_back({.match_exp = "4930", .match_op = 7}); }),
        "t3"},
       "the manifest's rule \"4930\" fails the DID-pattern rule"},
      {"a regular expression that does not compile",
       {variant("regex.tar",
                [](auto& m) { m.records.rules.push_back({.match_exp = "^49(", .match_op = 1}); }),
        "t3"},
       "the manifest's rule \"^49(\" fails the DID-pattern rule"},
      {"a destination off the host",
       {variant("offhost.tar",
                [](auto& m) {
                  m.records.dispatcher.push_back({.destination = "sip:203.0.113.9:5060"});
                }),
        "t3"},
       "the manifest's dispatcher destination \"sip:203.0.113.9:5060\" is not a sip: URI at an "
       "address of the tenant network 10.0.3.0/24"},
      {"a destination that is no URI",
       {variant("nouri.tar",
                [](auto& m) {
                  m.records.dispatcher.push_back({.destination = "sip:10.0.3.15:5060;x=y"});
                }),
        "t3"},
       "the manifest's dispatcher destination \"sip:10.0.3.15:5060;x=y\""},
      {"a domain another tenant has",
       {variant("carrier.tar",
                [](auto& m) { m.records.domains.push_back({"carrier.example.com"}); }),
        "t3"},
       "the manifest's domain \"carrier.example.com\" is registered already (did 9)"},
      {"another tenant's name as a domain",
       {variant("t7.tar", [](auto& m) { m.records.domains.push_back({"t7"}); }), "t3"},
       "the manifest's domain \"t7\" is not a domain of tenant t1"},
      {"an address outside the tenant network as a domain",
       {variant("addr.tar", [](auto& m) { m.records.domains.push_back({"203.0.113.9"}); }), "t3"},
       "the manifest's domain \"203.0.113.9\" is an address outside the tenant network"},
      {"a did that is free text",
       {variant("007.tar", [](auto& m) { m.records.did = "007"; }), "t3"},
       "the manifest's \"did\" \"007\" is not a whole number"},
      {"numbers another tenant routes",
       {good, "t3"},
       "the manifest's rules 4930123*, 4940555[0-9] are routed to another tenant already (did "
       "5); nothing changed (restore --numbers restores them too)"},
  };
  host.Seed("gone", "10.0.3.99", 9, /*site=*/false);
  Services().Exec("INSERT INTO domain(domain, did) VALUES ('carrier.example.com', '9')");
  const Rows domains = Domains();
  const Rows dispatcher = Services().Query("SELECT setid, destination FROM dispatcher ORDER BY id");
  const Rows rules = Services().Query("SELECT match_exp, attrs FROM dialplan ORDER BY id");
  const Json lxd = host.lxc().State();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.ClearEvents();
    std::vector<std::string> args{"restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOutput run = host.Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(Domains(), domains);
    EXPECT_EQ(Services().Query("SELECT setid, destination FROM dispatcher ORDER BY id"),
              dispatcher);
    EXPECT_EQ(Services().Query("SELECT match_exp, attrs FROM dialplan ORDER BY id"), rules);
    EXPECT_EQ(host.Site("t3"), "none");
    EXPECT_EQ(host.lxc().State()["containers"].dump(), lxd["containers"].dump());
    EXPECT_THAT(host.Events(), ::testing::Not(HasSubstr(" import ")));
    EXPECT_EQ(host.Left(), "");
  }
}

// The export's own configuration (what LXD's import recreates the instance
// from) is judged as LXD imported it, before the container ever starts: a
// key, device or profile that no tenant container carries refuses the
// restore, naming it, and the import goes again.
TEST_F(BackupE2E, AnExportConfiguredBeyondATenantIsRefusedAndItsImportRemoved) {
  Host host(TenantHost());
  Wire(host);
  const std::string dir = host.box().dir();
  const std::string good = dir + "/good.tar";
  ASSERT_EQ(host.Run({"backup", "t1", good}).status, 0);
  const std::string inner = dir + "/inner";
  auto manifest = backup::ReadArchive(good, inner);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // The file as an edited copy would be: the export's record changed, the
  // sums made anew.
  auto edited = [&](const std::string& name, const std::string& python_edit) {
    const std::string export_path = dir + "/" + name + ".export";
    const std::string script =
        "import gzip, io, json, sys, tarfile\n"
        "src = tarfile.open(sys.argv[1], 'r:gz')\n"
        "raw = io.BytesIO()\n"
        "out = tarfile.open(fileobj=raw, mode='w', format=tarfile.USTAR_FORMAT)\n"
        "for m in src.getmembers():\n"
        "    data = src.extractfile(m).read()\n"
        "    if m.name == 'backup/container.json':\n"
        "        r = json.loads(data)\n"
        "        " +
        python_edit +
        "\n"
        "        data = json.dumps(r).encode()\n"
        "    m.size = len(data)\n"
        "    out.addfile(m, io.BytesIO(data))\n"
        "out.close()\n"
        "open(sys.argv[2], 'wb').write(gzip.compress(raw.getvalue()))\n";
    auto run =
        RunProcess("/usr/bin/python3", {"-c", script, inner, export_path}, Capture::kCombined);
    EXPECT_TRUE(run.status) << run.output;
    std::string path = dir + "/" + name + ".tar";
    EXPECT_TRUE(backup::WriteArchive(path, *manifest, export_path));
    return path;
  };
  struct Case {
    std::string what;
    std::string edit;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"privileged", "r['config']['security.privileged'] = 'true'", "security.privileged=true"},
      {"unconfined", "r['config']['raw.lxc'] = 'lxc.apparmor.profile=unconfined'",
       "raw.lxc=lxc.apparmor.profile=unconfined"},
      {"the host's root file system",
       "r['devices'] = {'host': {'type': 'disk', 'source': '/', 'path': '/host'}}",
       "device host (source)"},
      {"another profile", "r['profiles'] = ['default', 'privileged']", "profile privileged"},
  };
  ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
  const Rows domains = Domains();
  const Json lxd = host.lxc().State();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = edited("case" + std::to_string(&c - cases.data()), c.edit);
    host.ClearEvents();
    RunOutput run = host.Run({"restore", file});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, file + ": the container in it has " + c.refused +
                           ", which a tenant container does not carry; nothing changed "
                           "(restore --trust-config keeps it)\n");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(Domains(), domains);
    EXPECT_EQ(host.lxc().State()["containers"].dump(), lxd["containers"].dump());
    EXPECT_THAT(host.Events(), ::testing::Not(HasSubstr(" start ")));
    EXPECT_EQ(host.Left(), "");
  }
  // The operator who vouches for the file keeps what it holds.
  RunOutput trusted =
      host.Run({"restore", edited("trusted", cases.front().edit), "--trust-config"});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(host.lxc().State()["containers"]["t1"]["config"].value("security.privileged", ""),
            "true");
}

// On a cluster LXD's import puts the container on the member the client
// reaches (its import has no --target); a restore with --target moves it to
// the member asked for before it starts, and refuses one the cluster lacks.
TEST_F(BackupE2E, RestoreOnAClusterLandsOnTheMemberAskedFor) {
  Json state = Json::parse(TenantHost());
  state["members"] = {{"m1", {{"status", "Online"}}}, {"m2", {{"status", "Online"}}}};
  state["containers"]["t1"]["location"] = "m2";
  Host host(state.dump());
  Wire(host);
  const std::string file = host.box().dir() + "/t1.tar";
  ASSERT_EQ(host.Run({"backup", "t1", file}).status, 0);
  ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);

  RunOutput nowhere = host.Run({"restore", file, "--target", "m9"});
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_EQ(nowhere.err, "the cluster has no member m9 (members: m1, m2)\n");
  EXPECT_TRUE(host.lxc().Container("t1").is_null());

  RunOutput restore = host.Run({"restore", file, "--target", "m2"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_THAT(restore.out, HasSubstr("I: moving t1 to m2\n"));
  EXPECT_EQ(host.lxc().Container("t1")["location"].get<std::string>(), "m2");
  ExpectWhole(host, "t1", "5");

  // Without --target it stays where LXD imported it.
  ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
  restore = host.Run({"restore", file});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_THAT(restore.out, ::testing::Not(HasSubstr("I: moving")));
  EXPECT_EQ(host.lxc().Container("t1")["location"].get<std::string>(), "m1");
  EXPECT_EQ(host.Left(), "");
}

TEST_F(BackupE2E, DeleteWithBackupDeletesOnlyAfterAVerifiedBackup) {
  Host host(TenantHost());
  Wire(host);
  const std::string kept = host.box().Overlay("/var/lib/zarn-lxc");

  host.FailLxc("export *", 1, "", "Error: Create backup: no space left on device\n");
  RunOutput refused = host.Run({"delete", "--backup", "t1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err,
              ::testing::MatchesRegex("no backup written, nothing deleted: failed to "
                                      "export container zarn-backup-[0-9]+: Error: Create "
                                      "backup: no space left on device\n"));
  EXPECT_FALSE(host.lxc().Container("t1").is_null());
  EXPECT_EQ(DidOf("t1"), "5");
  EXPECT_EQ(host.lxc().State()["containers"].size(), 1u);
  host.ClearLxcRules();

  RunOutput deleted = host.Run({"delete", "t1", "--backup"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_TRUE(host.lxc().Container("t1").is_null());
  RunOutput listed = host.Run({"backups", "--format", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto list = nlohmann::json::parse(listed.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["tenant"], "t1");
  const std::string file = list[0]["file"];
  EXPECT_TRUE(file.starts_with("/var/lib/zarn-lxc/backups/t1-")) << file;
  EXPECT_GT(list[0]["size"].get<uint64_t>(), 0u);
  RunOutput table = host.Run({"backups"});
  EXPECT_THAT(table.out, HasSubstr("TENANT  CREATED"));

  RunOutput restore = host.Run({"restore", file});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  ExpectWhole(host, "t1", "5");
  (void)kept;
}

// The JSON of backups, over a backup of t1 and a file whose manifest cannot
// be read: every object has the keys the manual page lists, in its order,
// pinned by a golden file (the time in the file's name, its creation time
// and the sizes, which are the run's, as TIME, CREATED and SIZE).
TEST_F(BackupE2E, BackupsKeepsItsJsonForPrograms) {
  Host host(TenantHost());
  Wire(host);
  const std::string kept = host.box().Overlay("/var/lib/zarn-lxc");
  ASSERT_EQ(host.Run({"backup", "t1"}).status, 0);
  Spit(kept + "/backups/t0-broken.tar", "not a tar");

  RunOutput listed = host.Run({"backups", "--format", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto list = nlohmann::ordered_json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << listed.out;
  ASSERT_EQ(list.size(), 2u) << listed.out;
  std::vector<std::string> documented;
  for (const auto& [key, meaning] : kBackupKeys) {
    documented.emplace_back(key);
  }
  for (const auto& backup : list) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : backup.items()) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, documented);
    EXPECT_TRUE(backup["size"].is_number_unsigned());
  }
  EXPECT_EQ(list[0]["tenant"], "");
  EXPECT_EQ(list[0]["size"], 9u);
  EXPECT_EQ(list[1]["tenant"], "t1");
  EXPECT_TRUE(
      std::regex_match(list[1]["created"].get<std::string>(),
                       std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
      << list[1]["created"];
  std::string shown =
      std::regex_replace(listed.out, std::regex("t1-[0-9]{8}T[0-9]{6}Z"), "t1-TIME");
  shown = std::regex_replace(shown, std::regex("\"created\": \"[0-9][-0-9T:]*Z\""),
                             "\"created\": \"CREATED\"");
  shown = std::regex_replace(shown, std::regex("\"size\": [0-9]+"), "\"size\": SIZE");
  ExpectGolden("backup/backups.json", shown);
}

// Backups made one after another (most within one second) each keep a file
// of their own in the backup directory.
TEST_F(BackupE2E, BackupsInQuickSuccessionEachKeepAFile) {
  Host host(TenantHost());
  Wire(host);
  const std::string kept = host.box().Overlay("/var/lib/zarn-lxc");
  std::set<std::string> files;
  for (int i = 0; i < 3; ++i) {
    RunOutput backup = host.Run({"backup", "t1"});
    ASSERT_EQ(backup.status, 0) << backup.err;
    files.insert(backup.out.substr(backup.out.rfind(' ') + 1));
  }
  EXPECT_EQ(files.size(), 3u);
  RunOutput listed = host.Run({"backups", "--format", "json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(nlohmann::json::parse(listed.out).size(), 3u);
  (void)kept;
}

// The check a restore ends with is the restored tenant's on this front: a
// site change that another run is making meanwhile (its note of an Apache
// reload still to come, which no reload of this restore may clear) and
// another tenant's drift are no findings of it, and the restore succeeds;
// check of the whole host still shows both.
TEST_F(BackupE2E, ARestoresCheckIsOfTheRestoredTenantAlone) {
  Host host(TenantHost());
  Wire(host);
  const std::string file = host.box().dir() + "/t1.tar";
  ASSERT_EQ(host.Run({"backup", "t1", file}).status, 0);
  ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
  // t9: records and a site without a container.
  host.Seed("t9", "10.0.3.99", 9);
  const std::string note = host.box().dir() + "/overlay/run/zarn-lxc/apache-reload-pending.555";
  const int other = ::open(note.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);

  RunOutput restore = host.Run({"restore", file});
  EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_THAT(restore.out, HasSubstr("No findings: 1 tenant checked.\n"));
  RunOutput whole = host.Run({"check", "--format", "json"});
  EXPECT_EQ(whole.status, 2);
  const auto findings = Findings(whole);
  EXPECT_TRUE(std::any_of(findings.begin(), findings.end(), [](const std::string& f) {
    return f.starts_with("t9 ");
  })) << whole.out;
  EXPECT_TRUE(std::any_of(findings.begin(), findings.end(), [](const std::string& f) {
    return f.starts_with("- apache: Apache reloaded after the last site");
  })) << whole.out;
  ::close(other);
  EXPECT_EQ(host.lxc().Container("t1")["state"].get<std::string>(), "RUNNING");
  EXPECT_EQ(DidOf("t1"), "5");
  EXPECT_EQ(host.Site("t1"), "enabled");
}

bool Within(int seconds, const std::function<bool()>& holds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (holds()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

// A backup holds the tenant's lock for its records and its snapshot, not
// for the export: while LXD exports the copy (held here until the test lets
// it go), runs on the tenant go ahead, and one that stops and renames it or
// deletes it does not make the backup export or delete anything else. The
// file is of t1 as it was; afterwards LXD holds neither the copy nor the
// snapshot, under whatever name the tenant has.
TEST_F(BackupE2E, OtherRunsOnTheTenantGoAheadWhileItsBackupExports) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> containers;  // what LXD lists afterwards
  };
  const std::vector<Case> cases = {
      {"stopped and renamed", {{"stop", "t1"}, {"rename", "t1", "t4"}}, {"t4"}},
      {"deleted", {{"delete", "t1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(TenantHost());
    Wire(host);
    const std::string gate = host.box().dir() + "/gate";
    host.OnLxc("export *", "touch " + ShellQuote(gate + "-paused") + "; while [ ! -e " +
                               ShellQuote(gate + "-open") + " ]; do sleep 0.05; done");
    const std::string file = host.box().dir() + "/t1.tar";
    auto backup = std::async(std::launch::async, [&] { return host.Run({"backup", "t1", file}); });
    ASSERT_TRUE(Within(60, [&] { return ::access((gate + "-paused").c_str(), F_OK) == 0; }));
    // Were the lock held through the export, these would wait for it.
    auto others = std::async(std::launch::async, [&] {
      std::vector<RunOutput> outputs;
      for (const auto& run : c.runs) {
        outputs.push_back(host.Run(run));
      }
      return outputs;
    });
    const bool went_ahead = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    Spit(gate + "-open", "");
    EXPECT_TRUE(went_ahead);
    for (const auto& run : others.get()) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
    }
    RunOutput backed = backup.get();
    ASSERT_EQ(backed.status, 0) << backed.out << backed.err;
    host.ClearLxcRules();

    std::vector<std::string> containers;
    const Json state = host.lxc().State();
    for (const auto& [name, entry] : state["containers"].items()) {
      containers.push_back(name);
      EXPECT_TRUE(entry.value("snapshots", Json::object()).empty()) << name;
    }
    EXPECT_EQ(containers, c.containers);
    auto manifest = backup::ReadArchive(file, host.box().dir() + "/inner");
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->name, "t1");
    EXPECT_TRUE(manifest->running);
    EXPECT_EQ(manifest->records.did, "5");
    if (c.containers.empty()) {
      // What was deleted comes back whole from the file.
      RunOutput restore = host.Run({"restore", file});
      ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
      ExpectWhole(host, "t1", "5");
      EXPECT_TRUE(host.lxc().Container("t1")["config"]["user.zarn-lxc.backup-of"].is_null());
    }
  }
}

// A restore hands LXD's client the export straight from the backup file
// (through a FIFO): it needs no room for a copy in TMPDIR (here a tmpfs
// smaller than the export), and an export that changes after it was
// verified is refused with its import deleted.
TEST_F(BackupE2E, RestoreStreamsTheExportFromTheFile) {
  Host host(TenantHost());
  Wire(host);
  // About 3 MB that gzip cannot shrink much below 2 MB.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 3'000'000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>('a' + (x >> 16) % 26);
  }
  host.lxc().SetFile("t1", "/var/lib/asterisk/noise", noise);
  const std::string file = host.box().dir() + "/t1.tar";
  ASSERT_EQ(host.Run({"backup", "t1", file}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ASSERT_GT(st.st_size, 1'500'000);
  ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
  host.SmallTmpdir("size=1m");

  // Changed under the restore, after its check and before LXD reads it.
  const std::string copy = host.box().dir() + "/t1-changed.tar";
  Spit(copy, Slurp(file));
  host.OnLxc("import *", "printf X | dd of=" + ShellQuote(copy) + " bs=1 seek=" +
                             std::to_string(st.st_size / 2) + " conv=notrunc 2>/dev/null");
  RunOutput changed = host.Run({"restore", copy});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err, copy +
                             ": container.tar.gz changed since it was verified; nothing of it "
                             "was kept\n");
  EXPECT_TRUE(host.lxc().State()["containers"].empty()) << host.lxc().State()["containers"].dump();
  EXPECT_EQ(DidOf("t1"), "");
  host.ClearLxcRules();

  RunOutput restore = host.Run({"restore", file});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(host.File("t1", "/var/lib/asterisk/noise"), noise);
  EXPECT_EQ(host.Left(), "");
  ExpectWhole(host, "t1", "5");
}

// The findings of a check that are about what backups left in LXD.
std::vector<std::string> LeftoverFindings(const RunOutput& check) {
  std::vector<std::string> lines;
  for (auto& line : Findings(check)) {
    if (line.find("interrupted backup") != std::string::npos || line.starts_with("not JSON")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// A backup killed with SIGKILL right after each of its outside calls leaves
// at most its snapshot of t1 and the copy it exports from: check names each
// as a finding of t1 (exit 2), check --fix removes both, and t1 is as it was.
TEST_F(BackupE2E, AnInterruptedBackupsSnapshotAndCopyAreFindingsThatFixRemoves) {
  int total = 0;
  {
    Host host(TenantHost());
    Wire(host);
    host.ClearEvents();
    host.KillAfterCall(0);
    ASSERT_EQ(host.Run({"backup", "t1", host.box().dir() + "/t1.tar"}).status, 0);
    total = host.StopCounting();
  }
  ASSERT_GT(total, 3);
  int interrupted = 0;
  for (int call = 1; call <= total; ++call) {
    SCOPED_TRACE(call);
    Host host(TenantHost());
    Wire(host);
    host.KillAfterCall(call);
    RunOutput killed = host.Run({"backup", "t1", host.box().dir() + "/t1.tar"});
    host.StopCounting();
    std::vector<std::string> expected;
    const Json state = host.lxc().State();
    const Json snapshots = state["containers"]["t1"].value("snapshots", Json::object());
    for (const auto& [snap, entry] : snapshots.items()) {
      expected.push_back("t1 lxd: no snapshot t1/" + snap + " | snapshot t1/" + snap +
                         " of an interrupted backup");
    }
    for (const auto& [name, entry] : state["containers"].items()) {
      if (name != "t1") {
        expected.push_back("t1 lxd: no container " + name + " | container " + name +
                           " of an interrupted backup");
      }
    }
    interrupted += expected.empty() ? 0 : 1;
    RunOutput check = host.Run({"check", "--format", "json"});
    EXPECT_EQ(Findings(check), expected);
    EXPECT_EQ(check.status, expected.empty() ? 0 : 2) << check.err;

    RunOutput fixed = host.Run({"check", "--fix"});
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    const Json after = host.lxc().State();
    EXPECT_EQ(after["containers"].size(), 1u) << after["containers"].dump();
    const Json left = after["containers"]["t1"].value("snapshots", Json::object());
    EXPECT_TRUE(left.empty()) << left.dump();
    EXPECT_EQ(after["containers"]["t1"]["state"].get<std::string>(), "RUNNING");
    EXPECT_EQ(host.File("t1", kMarkerPath), kMarker);
    EXPECT_EQ(DidOf("t1"), "5");
  }
  // The kills after the snapshot and before the last deletion left something.
  EXPECT_GE(interrupted, 3);
}

// Only the tool's own leftovers are findings and removed: a snapshot of a
// tenant container and a stopped, unregistered copy carrying a container's
// uuid, each named exactly as a backup names them, whose backup runs no
// more. A name alike, an operator's container of that name without the
// mark, a registered or running one, and what a live backup holds (its run
// marker locked) stay, and are no findings.
TEST_F(BackupE2E, OnlyAnInterruptedBackupsOwnLeftoversAreFoundAndRemoved) {
  const std::string uuid = "5eed0000-0000-4000-8000-000000000005";
  Json state = Json::parse(TenantHost());
  Json& t1 = state["containers"]["t1"];
  t1["uuid"] = uuid;
  for (const std::string snap : {"zarn-backup-678901234", "zarn-backup-789012345", "nightly",
                                 "zarn-backup-8901", "zarn-backup-67890123x"}) {
    t1["snapshots"][snap] = Json::object();
  }
  auto copy = [&](const std::string& name, const std::string& status, const std::string& of) {
    Json entry = Json::parse(Container(status, status == "RUNNING" ? "10.0.3.77" : ""));
    entry["config"] = Json::object();
    if (!of.empty()) {
      entry["config"]["user.zarn-lxc.backup-of"] = of;
    }
    state["containers"][name] = entry;
  };
  copy("zarn-backup-123456789", "STOPPED", "");    // an operator's
  copy("zarn-backup-234567890", "STOPPED", uuid);  // registered
  copy("zarn-backup-345678901", "RUNNING", uuid);  // runs
  copy("zarn-backup-4567", "STOPPED", uuid);       // another shape
  copy("zarn-backup-789012345", "STOPPED", uuid);  // its backup runs
  copy("zarn-backup-567890123", "STOPPED", "5eed0000-0000-4000-8000-000000000099");  // gone
  copy("zarn-backup-901234567", "STOPPED", uuid);                                    // t1's
  Host host(state.dump());
  Wire(host);
  Services().Exec("INSERT INTO domain(domain, did) VALUES ('zarn-backup-234567890', '77')");
  const std::string markers = host.box().dir() + "/overlay/run/zarn-lxc/backups";
  ASSERT_EQ(::mkdir(markers.c_str(), 0700), 0);
  const int live =
      ::open((markers + "/zarn-backup-789012345").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  const std::vector<std::string> expected{
      "t1 lxd: no snapshot t1/zarn-backup-678901234 | snapshot t1/zarn-backup-678901234 of an "
      "interrupted backup",
      "t1 lxd: no container zarn-backup-901234567 | container zarn-backup-901234567 of an "
      "interrupted backup",
      "- lxd: no container zarn-backup-567890123 | container zarn-backup-567890123 of an "
      "interrupted backup of a container LXD no longer has",
  };
  RunOutput check = host.Run({"check", "--format", "json"});
  EXPECT_EQ(LeftoverFindings(check), expected);
  RunOutput named = host.Run({"check", "t1", "--format", "json"});
  EXPECT_EQ(LeftoverFindings(named), (std::vector<std::string>{expected[0], expected[1]}));

  // A dry run names the leftovers the fix then removes, in its order, and
  // removes none.
  auto lines = [](const std::string& out, const std::string& start) {
    std::vector<std::string> found;
    for (size_t at = out.find(start); at != std::string::npos; at = out.find(start, at + 1)) {
      found.push_back(out.substr(at + start.size(), out.find('\n', at) - at - start.size()));
    }
    return found;
  };
  RunOutput dry = host.Run({"check", "--fix", "--dry-run"});
  EXPECT_EQ(dry.status, 2);
  EXPECT_EQ(LeftoverFindings(host.Run({"check", "--format", "json"})), expected);
  EXPECT_EQ(lines(dry.out, "I: removed "), std::vector<std::string>{});

  RunOutput fixed = host.Run({"check", "--fix"});
  EXPECT_THAT(fixed.out, HasSubstr("I: removed snapshot t1/zarn-backup-678901234, left by an "
                                   "interrupted backup\n"));
  EXPECT_EQ(lines(dry.out, "I: removing "), lines(fixed.out, "I: removed "));
  EXPECT_EQ(lines(dry.out, "I: removing ").size(), expected.size());
  EXPECT_EQ(LeftoverFindings(host.Run({"check", "--format", "json"})), std::vector<std::string>{});
  const Json after = host.lxc().State();
  std::vector<std::string> snapshots;
  for (const auto& [snap, entry] : after["containers"]["t1"]["snapshots"].items()) {
    snapshots.push_back(snap);
  }
  EXPECT_EQ(snapshots, (std::vector<std::string>{"nightly", "zarn-backup-67890123x",
                                                 "zarn-backup-789012345", "zarn-backup-8901"}));
  std::vector<std::string> containers;
  for (const auto& [name, entry] : after["containers"].items()) {
    containers.push_back(name);
  }
  EXPECT_EQ(containers, (std::vector<std::string>{"t1", "zarn-backup-123456789",
                                                  "zarn-backup-234567890", "zarn-backup-345678901",
                                                  "zarn-backup-4567", "zarn-backup-789012345"}));

  // Once that backup's run has ended without a word, its leftovers are found.
  ::close(live);
  RunOutput later = host.Run({"check", "t1", "--format", "json"});
  EXPECT_EQ(LeftoverFindings(later),
            (std::vector<std::string>{
                "t1 lxd: no snapshot t1/zarn-backup-789012345 | snapshot t1/zarn-backup-789012345 "
                "of an interrupted backup",
                "t1 lxd: no container zarn-backup-789012345 | container zarn-backup-789012345 of "
                "an interrupted backup"}));
}

// A restore killed with SIGKILL right after each of its outside calls:
// running the same restore again leaves the tenant whole; once the restore
// had finished its own steps, running it again refuses the name, and the
// tenant is whole already.
TEST_F(BackupE2E, RestoreKilledAfterEachOutsideCallIsFinishedByRunningItAgain) {
  auto prepare = [](Host& host, const std::string& file) {
    Wire(host);
    ASSERT_EQ(host.Run({"backup", "t1", file}).status, 0);
    ASSERT_EQ(host.Run({"delete", "t1"}).status, 0);
  };
  // The calls of a whole restore; its own steps end with the removal of its
  // mark, and check's reads after that change nothing, so one kill among
  // them stands for all.
  int total = 0;
  {
    Host host(TenantHost());
    const std::string file = host.box().dir() + "/t1.tar";
    prepare(host, file);
    host.ClearEvents();
    host.KillAfterCall(0);
    ASSERT_EQ(host.Run({"restore", file}).status, 0);
    host.StopCounting();
    const std::string events = host.Events();
    const size_t unmark = events.find("config unset t1 user.zarn-lxc.restore");
    ASSERT_NE(unmark, std::string::npos) << events;
    total = static_cast<int>(
                std::count(events.begin(), events.begin() + static_cast<long>(unmark), '\n')) +
            2;
  }
  for (int call = 1; call <= total; ++call) {
    SCOPED_TRACE(call);
    Host host(TenantHost());
    const std::string file = host.box().dir() + "/t1.tar";
    prepare(host, file);
    host.ClearEvents();
    host.KillAfterCall(call);
    RunOutput killed = host.Run({"restore", file});
    host.StopCounting();
    EXPECT_NE(killed.status, 0);
    const bool marked = !host.lxc().Container("t1").is_null() &&
                        !host.lxc().Container("t1")["config"]["user.zarn-lxc.restore"].is_null();
    RunOutput again = host.Run({"restore", file});
    if (again.status != 0) {
      // Only a restore whose own steps were all done refuses.
      EXPECT_FALSE(marked);
      EXPECT_THAT(again.err, HasSubstr("container t1 exists: LXD lists it"));
    }
    ExpectWhole(host, "t1", "5");
    const auto state = host.lxc().State();  // the range below must not outlive it
    for (const auto& [name, entry] : state["containers"].items()) {
      EXPECT_EQ(name, "t1") << "left in LXD";
    }
  }
}

}  // namespace
}  // namespace zarn::testing
