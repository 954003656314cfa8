/*
 * Gives the test program a private host and each test a scripted set of host programs.
 * DatabaseHostEnvironment::SetUp runs StartHost, which makes a scratch directory, enters a network
 * namespace, adds the bridge, covers /run and /etc/apache2 with private mounts and then starts
 * MariaDB. The result is kept in two file-level variables, the running database or the reason
 * there is none, which tests read through Get() and start_failure(). A SimulatedHost then answers
 * program calls, passing LXD's to a simulator process that shares a state file and a log file with
 * the test. Its Seed and AllRows work on that same database, so they need a successful start
 * first.
 */
#include "tests/support/database_host.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/host/host_paths.h"
#include "common/util/process.h"
#include "tests/support/network.h"
#include "tests/support/tenant_records.h"

namespace zarn::testing {
namespace fs = std::filesystem;

namespace {

// Set by SetUp after StartHost has succeeded and cleared by TearDown; null in between means that
// tests cannot use the database.
PrivateDatabase* running = nullptr;
// The initial text is what a test reports when no environment was registered. A failed start
// replaces it.
std::string failure = "not started";

// An absolute path from the build's source directory, so the script is found whatever the working
// directory is.
const std::string kSimulator = std::string(ZARN_SOURCE_DIR) + "/tests/support/lxcsim.py";

// access() follows links, so a link whose target is gone counts as not existing.
bool Exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// "" when it worked, else what failed.
std::string Mount(const std::string& source, const std::string& target, const char* type,
                  unsigned long flags, const std::string& data = "") {
  // Empty data is passed as a null pointer, as the bind and propagation mounts take no options.
  if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) !=
      0) {
    return fmt::format("mount {} on {}: {}", source, target, std::strerror(errno));
  }
  return "";
}

// The private mount namespace: a fresh /run whose mysqld directory is the
// private server's, and empty site directories under /etc/apache2. Where
// the host has no /etc/apache2, /etc is an overlay of its own first, so
// that the directory can be made without touching the host's /etc.
std::string EnterPrivateMounts(const std::string& dir) {
  // From here on mounts belong to this process and its children. The step needs root, which
  // StartHost has checked.
  if (::unshare(CLONE_NEWNS) != 0) {
    return fmt::format("unshare(CLONE_NEWNS): {}", std::strerror(errno));
  }
  // A new mount namespace inherits the propagation of the old one. Without making the whole tree
  // private first, the mounts below could show up on the host where / is shared.
  if (auto failed = Mount("none", "/", nullptr, MS_REC | MS_PRIVATE); !failed.empty()) {
    return failed;
  }
  // Mounted before the mysqld directory is made, so that the directory is created in the tmpfs and
  // not in the host's /run.
  if (auto failed = Mount("zarn-run", "/run", "tmpfs", 0, "mode=0755"); !failed.empty()) {
    return failed;
  }
  fs::create_directories("/run/mysqld");
  // Binds the scratch directory's run-mysqld here, so a socket in it is reachable under the usual
  // /run/mysqld path. StartHost must have made the source directory already.
  if (auto failed = Mount(dir + "/run-mysqld", "/run/mysqld", nullptr, MS_BIND); !failed.empty()) {
    return failed;
  }
  if (!fs::is_directory("/etc/apache2")) {
    const std::string layer = dir + "/etc-layer";
    fs::create_directories(layer);
    // The overlay's upper and work directories must lie on one filesystem that can serve as an
    // upper layer. A tmpfs can, whatever filesystem holds the scratch directory.
    if (auto failed = Mount("zarn-etc", layer, "tmpfs", 0, "mode=0755"); !failed.empty()) {
      return failed;
    }
    fs::create_directories(layer + "/upper");
    fs::create_directories(layer + "/work");
    // The lower /etc is looked up before the overlay covers it, so the same path can be both
    // source and mount point. Later writes to /etc land in the upper directory.
    if (auto failed =
            Mount("zarn-etc", "/etc", "overlay", 0,
                  "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work");
        !failed.empty()) {
      return failed;
    }
    fs::create_directories("/etc/apache2");
  }
  // Hides whatever the host has configured there; the two site directories are then made inside
  // the tmpfs.
  if (auto failed = Mount("zarn-apache", "/etc/apache2", "tmpfs", 0, "mode=0755");
      !failed.empty()) {
    return failed;
  }
  fs::create_directories("/etc/apache2/sites-available");
  fs::create_directories("/etc/apache2/sites-enabled");
  return "";
}

// lxdbr0 with the tenant network's first address, in the network namespace
// EnterPrivateNetwork made.
std::string AddBridge() {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"link", "add", "lxdbr0", "type", "bridge"},
        std::vector<std::string>{"addr", "add", kHostProxy + "/24", "dev", "lxdbr0"},
        std::vector<std::string>{"link", "set", "lxdbr0", "up"}}) {
    ProcessResult run = RunProcess("ip", args, Capture::kCombined);
    if (!run.status) {
      return "ip " + args[0] + " " + args[1] + ": " + run.output + run.status.error().message;
    }
  }
  return "";
}

}  // namespace

// ---- the private MariaDB ----

PrivateDatabase* PrivateDatabase::Get() {
  return running;
}
const std::string& PrivateDatabase::start_failure() {
  return failure;
}

// On failure this returns false with the reason in *why and leaves what it has made so far; the
// caller must then call StopHost, as SetUp does.
bool PrivateDatabase::StartHost(std::string* why) {
  if (std::string missing = Missing(); !missing.empty()) {
    *why = missing;
    return false;
  }
  if (::geteuid() != 0) {
    *why = "the private host needs root (mount and network namespaces)";
    return false;
  }
  // mkdtemp replaces the X characters in place, so the string has to be writable. dir_ is set
  // after that has worked, so until then StopHost has no directory to remove.
  std::string templ = fs::temp_directory_path().string() + "/zarn-dbhost-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    *why = "mkdtemp failed";
    return false;
  }
  // mkdtemp creates the directory with mode 0700; the chmod lets processes of other users pass
  // through it.
  dir_ = templ;
  ::chmod(dir_.c_str(), 0755);
  // The server's socket directory, bound over /run/mysqld.
  fs::create_directories(dir_ + "/run-mysqld");
  // Must come before AddBridge, or lxdbr0 would be added to the network the process started in.
  if (std::string problem = EnterPrivateNetwork(); !problem.empty()) {
    *why = problem;
    return false;
  }
  if (std::string problem = AddBridge(); !problem.empty()) {
    *why = problem;
    return false;
  }
  // Must come before the server starts, because the client socket path below leads through the
  // private /run.
  if (std::string problem = EnterPrivateMounts(dir_); !problem.empty()) {
    *why = problem;
    return false;
  }
  auto started =
      PrivateMariaDb::Start({.dir = dir_,
                             .client_socket = std::string(kDatabaseSocket),
                             .server_flags = {"--innodb-buffer-pool-size=64M", "--skip-log-bin"}});
  if (!started) {
    *why = started.error();
    return false;
  }
  // The scripted kamcmd takes a reload at any time.
  Spit(SettingsPath(), "kamailio_reload_delta = 0\n");
  return true;
}

// Also called after a failed start, when dir_ may still be empty. The server is stopped before its
// files are deleted, and deletion errors are ignored. The namespaces are not left; they last as
// long as the process.
void PrivateDatabase::StopHost() {
  PrivateMariaDb::Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

void PrivateDatabase::Reset() {
  ResetTables();
  for (const char* dir : {"/etc/apache2/sites-available", "/etc/apache2/sites-enabled"}) {
    std::error_code ignored;
    // Removes the entries but keeps the two directories. For a link in sites-enabled, remove_all
    // deletes the link and not its target.
    for (const auto& entry : fs::directory_iterator(dir, ignored)) {
      fs::remove_all(entry.path(), ignored);
    }
  }
}

// A failed start is not reported as a test failure here. The reason is stored, and
// ZARN_REQUIRE_PRIVATE_DATABASE decides in each test whether to skip or fail.
void DatabaseHostEnvironment::SetUp() {
  auto* database = new PrivateDatabase;
  std::string why;
  if (!database->StartHost(&why)) {
    database->StopHost();
    delete database;
    failure = why;
    return;
  }
  running = database;
}

// After a failed start the pointer is null and SetUp has already cleaned up, so nothing is stopped
// twice.
void DatabaseHostEnvironment::TearDown() {
  if (running != nullptr) {
    running->StopHost();
    delete running;
    running = nullptr;
  }
}

// ---- the host's programs ----

std::string PbxSettings(const std::string& name) {
  return "[general](+)\noutboundproxy=" + kHostProxy + ",force\nfromdomain=" + name + "." +
         kHostFqdn + "\n[proxy-cfg](!)\n";
}

std::string TenantContainer(const std::string& state, const std::string& ip,
                            const std::string& name, const std::string& uuid) {
  // The mode is a string of octal digits, while uid and gid are numbers.
  auto file = [](const std::string& content) {
    return Json{{"content", content}, {"mode", "0644"}, {"uid", 0}, {"gid", 0}};
  };
  // nlohmann::json turns a braced list into an object when each element is a pair starting with a
  // string, and into an array otherwise. So "files" becomes an object and "dirs", a list of plain
  // strings, an array.
  Json entry = {{"state", state},
                {"ipv4", ip.empty() ? Json::array() : Json::array({ip})},
                {"config", {{"limits.memory", "1GiB"}, {"limits.memory.enforce", "hard"}}},
                {"root", {{"pool", "default"}, {"path", "/"}, {"size", "15GiB"}}},
                {"dirs", {"/etc", "/etc/asterisk", "/etc/asterisk/quenta"}},
                {"files",
                 {{"/etc/hostname", file(name + "\n")},
                  {"/etc/hosts", file("127.0.0.1 localhost\n127.0.1.1 " + name + "\n")},
                  {kPbxSettingsPath, file(PbxSettings(name))}}}};
  // Without an address the entry has an empty "ipv4" list and no "devices" key at all.
  if (!ip.empty()) {
    entry["devices"] = {{"eth0",
                         {{"name", "eth0"},
                          {"network", "lxdbr0"},
                          {"type", "nic"},
                          {"ipv4.address", ip},
                          {"security.mac_filtering", "true"},
                          {"security.ipv4_filtering", "true"},
                          {"security.port_isolation", "true"}}}};
  }
  if (!uuid.empty()) {
    entry["uuid"] = uuid;
  }
  return entry.dump();
}

SimulatedHost::SimulatedHost(const std::string& lxd_state) {
  std::string templ = fs::temp_directory_path().string() + "/zarn-simhost-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  dir_ = templ;
  state_ = dir_ + "/lxd.json";
  log_ = dir_ + "/lxd.log";
  Spit(state_, lxd_state);
  Spit(log_, "");
  // The code under test may use either name. Both reach the same simulator, which is told the name
  // used.
  for (const std::string program : {"lxc", "/usr/bin/lxc"}) {
    // The handler keeps a pointer to this object, one reason why SimulatedHost must not be copied.
    sys_.OnRunCapturing(program,
                        [this, program](const std::vector<std::string>& args, Capture capture) {
                          return RunLxd(program, args, capture);
                        });
  }
  // A dispatcher.reload gets the success text; other kamcmd commands succeed with empty output.
  sys_.OnRun("/usr/sbin/kamcmd", [](const std::vector<std::string>& args) {
    return Ok(!args.empty() && args[0] == "dispatcher.reload"
                  ? "Ok. Dispatcher successfully reloaded.\n"
                  : "");
  });
  sys_.OnRun("/bin/systemctl", [](const auto&) { return Ok(); });
  sys_.OnRun("/bin/hostname", [](const auto&) { return Ok(kHostFqdn + "\n"); });
  // As Debian's: a site that does not exist is refused.
  for (const std::string tool : {"a2ensite", "a2dissite"}) {
    sys_.OnRun("/usr/sbin/" + tool, [tool](const std::vector<std::string>& args) {
      if (args.size() != 1) {
        return Exit(1, "usage\n");
      }
      const std::string available = "/etc/apache2/sites-available/" + args[0];
      const std::string enabled = "/etc/apache2/sites-enabled/" + args[0];
      std::error_code ignored;
      // symlink_status looks at the link itself, so a link whose site file is gone still counts.
      // a2dissite can therefore remove a dangling link, while a name with neither file nor link is
      // refused.
      if (!fs::exists(available) && !fs::is_symlink(fs::symlink_status(enabled, ignored))) {
        return Exit(1, "ERROR: Site does not exist!\n");
      }
      // Removing first makes enabling a site twice work, since create_symlink fails when the name
      // is taken.
      fs::remove(enabled, ignored);
      if (tool == "a2ensite") {
        // The relative target must stay exactly this text, because Site() compares it literally.
        fs::create_symlink("../sites-available/" + args[0], enabled, ignored);
      }
      return Ok();
    });
  }
}

SimulatedHost::~SimulatedHost() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

ProcessResult SimulatedHost::RunLxd(const std::string& program,
                                    const std::vector<std::string>& args, Capture capture) const {
  // env takes the NAME=value words before the command and sets them for that child alone. A call
  // "lxc list" thus runs python3 with the script and "list", its state and log paths in the
  // environment.
  std::vector<std::string> words{"LXCSIM_STATE=" + state_, "LXCSIM_LOG=" + log_,
                                 "LXCSIM_PROGRAM=" + program, "/usr/bin/python3", kSimulator};
  words.insert(words.end(), args.begin(), args.end());
  return RunProcess("/usr/bin/env", words, capture);
}

// Read from the file each time, because simulator processes change it between calls. Invalid JSON
// fails the test but yields an empty object, so callers can go on.
Json SimulatedHost::Lxd() const {
  auto state = ParseJson(Slurp(state_));
  EXPECT_TRUE(state) << "the simulator's state is not JSON";
  return state.value_or(Json::object());
}

// Replaces the whole state. To change a part, read it with Lxd(), edit that value and write it
// back, as FailLxd does.
void SimulatedHost::SetLxd(const Json& state) const {
  Spit(state_, state.dump());
}

Json SimulatedHost::Container(const std::string& name) const {
  Json state = Lxd();
  if (!state.contains("containers") || !state["containers"].contains(name)) {
    return nullptr;
  }
  return state["containers"][name];
}

std::string SimulatedHost::File(const std::string& container, const std::string& path) const {
  Json entry = Container(container);
  // The null check comes first. An entry without "files" also ends here, so a missing container, a
  // missing file and an empty file all give "".
  if (entry.is_null() || !entry["files"].contains(path)) {
    return "";
  }
  return Latin1Bytes(entry["files"][path]["content"].get<std::string>());
}

// Each log line is a JSON array of words; lines that are not are skipped.
// ["/usr/bin/lxc","info","t1"] becomes "lxc info t1", so both program names read alike. An
// argument with a blank in it cannot be told from two arguments.
std::vector<std::string> SimulatedHost::LxdCalls() const {
  std::vector<std::string> calls;
  std::ifstream lines(log_);
  for (std::string line; std::getline(lines, line);) {
    auto words = ParseJson(line);
    if (!words || !words->is_array()) {
      continue;
    }
    std::string call;
    for (const auto& word : *words) {
      std::string text = word.get<std::string>();
      call += (call.empty() ? "" : " ") + (text == "/usr/bin/lxc" ? std::string("lxc") : text);
    }
    calls.push_back(call);
  }
  return calls;
}

void SimulatedHost::FailLxd(const std::string& words, int status, const std::string& stderr_text,
                            int times) const {
  Json state = Lxd();
  // Keyed by the words, so a second call with the same words replaces the first, while other
  // refusals stay.
  state["fail"][words] = {{"status", status}, {"stderr", stderr_text}, {"times", times}};
  SetLxd(state);
}

void SimulatedHost::Seed(const std::string& name, const std::string& ip, int did, bool site,
                         const std::string& uuid) const {
  std::string identity = uuid;
  if (identity.empty()) {
    Json state = Lxd();
    // SeedIdentity may change the state it is given. The copy shows whether it did, and the file
    // is written just in that case.
    const Json before = state;
    identity = SeedIdentity(state, name, did);
    if (state != before) {
      SetLxd(state);
    }
  }
  SeedTenantRows(PrivateDatabase::Get()->Db(), name, kHostFqdn, ip, did, identity);
  if (site) {
    WriteEnabledSite("/etc/apache2/sites-available", "/etc/apache2/sites-enabled",
                     "container-" + name + ".conf", TenantSite(name, ip));
  }
}

void SimulatedHost::DefaultHttpsSite() {
  WriteEnabledSite("/etc/apache2/sites-available", "/etc/apache2/sites-enabled",
                   "000-default-https.conf", DefaultHttpsSiteConf());
}

void SimulatedHost::Rule(const std::string& pattern, int did) const {
  using mysql::Param;
  // The pattern is bound as a parameter, so quotes and backslashes in it arrive unchanged. The DID
  // is stored as text in attrs: Rule(p, 5) stores "5".
  PrivateDatabase::Get()->Exec(
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (1, 1, 2, ?, 0, '', '', ?)",
      {Param::Text(pattern), Param::Text(std::to_string(did))});
}

std::string SimulatedHost::Site(const std::string& name) {
  const std::string file = "container-" + name + ".conf";
  const bool written = Exists("/etc/apache2/sites-available/" + file);
  std::error_code ignored;
  // Reads the link's own text without following it. A missing link, a plain file or a link to
  // another target counts as not linked.
  const bool linked = fs::read_symlink("/etc/apache2/sites-enabled/" + file, ignored) ==
                      "../sites-available/" + file;
  // A link without its site file gives "dangling", a fourth answer besides the three the header
  // names.
  return linked && written ? "enabled" : written ? "written" : linked ? "dangling" : "none";
}

DbRows SimulatedHost::AllRows() {
  PrivateDatabase& db = *PrivateDatabase::Get();
  DbRows rows;
  // Puts the table's name in front of each row, so a domain row (d, 5) becomes (domain, d, 5) and
  // equal values from two tables stay distinct. With the fixed sorting, two snapshots can be
  // compared directly.
  auto add = [&](const std::string& table, const std::string& sql) {
    for (DbRow row : db.Query(sql)) {
      row.insert(row.begin(), table);
      rows.push_back(std::move(row));
    }
  };
  add("domain", "SELECT domain, did FROM domain ORDER BY domain, did");
  add("domain_attrs", "SELECT did, name, type, value FROM domain_attrs ORDER BY did, name, value");
  add("dispatcher",
      "SELECT setid, destination, flags, priority, attrs, description FROM dispatcher ORDER BY "
      "setid, destination");
  add("dialplan",
      "SELECT dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs FROM dialplan "
      "ORDER BY dpid, attrs, match_exp");
  // This table may not exist yet, and selecting from a missing table is an error, so its presence
  // is asked for first.
  if (!db.Query("SHOW TABLES LIKE 'zarn_tenant'").empty()) {
    add("zarn_tenant", "SELECT did, name, uuid, hwaddr, address FROM zarn_tenant ORDER BY did");
  }
  return rows;
}

}  // namespace zarn::testing
