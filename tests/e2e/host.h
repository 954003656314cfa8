// The e2e tiers' host: the real binary in a private mount namespace with
// the LXD client simulator, the private MariaDB with Kamailio's schema and a
// stand-in kamcmd (or the real one against the private Kamailio), a private
// site directory with site tools that act like Debian's, a stand-in
// systemctl, the FQDN pbx.example.net and a bridge lxdbr0 with 10.0.3.1 in a
// private network. Every outside program notes its call in one event log.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/kamailio/tenant_table.h"
#include "tests/support/json.h"
#include "tests/support/kamailio_services.h"
#include "tests/support/lxcsim.h"
#include "tests/support/sandbox.h"
#include "tests/support/tenant_records.h"

namespace zarn::testing {

using Rows = std::vector<Row>;

inline const std::string kFqdn = "pbx.example.net";
inline const std::string kProxy = "10.0.3.1";
inline const std::string kSettings = "/etc/asterisk/quenta/sip__35-1-proxycfg.conf";
inline const std::string kSimulator = std::string(ZARN_SOURCE_DIR) + "/tests/support/lxcsim.py";
inline const std::string kNoDatabase =
    "Error 2002 (HY000): Can't connect to local server through socket "
    "'/var/run/mysqld/mysqld.sock' (2)";
inline const std::string kRemapping =
    "\rRemapping container filesystem\r                               \r\r"
    "                               \r\r                               \r";

inline std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line + "\n";
  }
  return text;
}

// The settings file of a tenant, as the PBX gets it.
inline std::string Settings(const std::string& name) {
  return "[general](+)\noutboundproxy=" + kProxy + ",force\nfromdomain=" + name + "." + kFqdn +
         "\n[proxy-cfg](!)\n";
}

// LXD's progress text of a push.
inline std::string Pushing(const std::string& from, const std::string& to) {
  std::string text = "Pushing " + from + " to " + to + ": 100% (4.05MB/s)";
  return "\r" + text + "\r" + std::string(text.size(), ' ') + "\r";
}

// A simulator entry for a container made from the tenant image; it holds
// the proxy settings of `tenant` unless that is empty.
inline std::string Container(const std::string& state, const std::string& ip,
                             const std::string& hosts = "127.0.0.1 localhost\n",
                             const std::string& tenant = "") {
  std::string settings;
  if (!tenant.empty()) {
    settings = ", \"" + kSettings + "\": {\"content\": " + JsonQuote(Settings(tenant)) +
               R"(, "mode": "0644", "uid": 0, "gid": 0})";
  }
  return R"({"state": ")" + state + R"(", "ipv4": [)" + (ip.empty() ? "" : "\"" + ip + "\"") +
         R"(], "dirs": ["/etc", "/etc/asterisk", "/etc/asterisk/quenta"], "files": {
           "/etc/hostname": {"content": "x\n", "mode": "0755", "uid": 0, "gid": 0},
           "/etc/hosts": {"content": )" +
         JsonQuote(hosts) + R"(, "mode": "0644", "uid": 0, "gid": 0})" + settings + "}}";
}
inline std::string OneContainer(const std::string& name, const std::string& entry) {
  return R"({"containers": {")" + name + R"(": )" + entry + "}}";
}

// "'a b '*'/c'": an sh pattern in which only * is special.
inline std::string ShellPattern(const std::string& glob) {
  std::string pattern;
  size_t start = 0;
  for (size_t star = glob.find('*'); start <= glob.size(); star = glob.find('*', start)) {
    std::string part = glob.substr(start, star == std::string::npos ? star : star - start);
    if (!part.empty()) {
      pattern += ShellQuote(part);
    }
    if (star == std::string::npos) {
      break;
    }
    pattern += "*";
    start = star + 1;
  }
  return pattern;
}

inline KamailioServices& Services() {
  return *KamailioServices::Get();
}

// One host of the service with one tenant's worth of programs around the
// tool, and an empty Kamailio database.
class Host {
 public:
  // `client`: the client the simulator is; the tool runs LXD's unless the
  // settings say otherwise (MoreSettings) or the host has Incus's only.
  explicit Host(const std::string& lxd_state = "{}", SimClient client = SimClient::kLxd)
      : client_(client == SimClient::kIncus ? "incus" : "lxc"), lxc_(box_, lxd_state, client) {
    Services().ResetTables();
    Services().BindInto(box_, /*real_kamcmd=*/false);
    box_.Fqdn(kFqdn);
    box_.Bridge({kProxy + "/24"});
    sites_ = box_.Overlay("/etc/apache2/sites-available");
    enabled_ = box_.Overlay("/etc/apache2/sites-enabled");
    // The tool's locks and notes of this boot, of this host alone.
    box_.Overlay("/run/zarn-lxc");
    events_ = box_.dir() + "/events";
    tmpdir_ = box_.tmpdir();
    Spit(events_, "");
    // The client found through PATH is ours too, so that it logs as well.
    box_.Env("PATH", box_.dir() + "/path:/usr/sbin:/usr/bin:/sbin:/bin");
    InstallLxc();
    Kamcmd("");
    // Neither the stand-in nor the private Kamailio limits its reloads.
    settings_ = box_.Overlay("/etc/zarn-lxc") + "/zarn-lxc.conf";
    MoreSettings("");
    SiteTools(0);
    Systemctl(0);
  }

  Sandbox& box() { return box_; }
  // The host's settings file: the host's own line, then `lines`.
  void MoreSettings(const std::string& lines) {
    Spit(settings_, "kamailio_reload_delta = 0\n" + lines);
  }
  const LxcSim& lxc() const { return lxc_; }

  // Runs `snippet` (sh; the call's words are $1, $2, ...) before LXD
  // answers a call whose words match `glob` (only * is special).
  void OnLxc(const std::string& glob, const std::string& snippet) {
    rules_ += "case \"$*\" in " + ShellPattern(glob) + ") " + snippet + " ;; esac\n";
    InstallLxc();
  }
  // LXD answers every call again as the simulator does.
  void ClearLxcRules() {
    rules_.clear();
    InstallLxc();
  }
  // LXD answers calls whose words match `glob` with this exit status and
  // output, and changes nothing.
  void FailLxc(const std::string& glob, int status, const std::string& out,
               const std::string& err) {
    std::string answer = box_.dir() + "/answer" + std::to_string(answers_++) + ".json";
    Spit(answer, R"({"fail": {"": {"status": )" + std::to_string(status) + R"(, "stdout": )" +
                     JsonQuote(out) + R"(, "stderr": )" + JsonQuote(err) + "}}}");
    OnLxc(glob, "export LXCSIM_STATE=" + ShellQuote(answer));
  }
  // A stand-in kamcmd that answers every reload with success after `body`
  // (sh; the method is $1) has had its say.
  // Without arguments it reads its questions from standard input, one a
  // line, logs each as a call of its own and answers each with its prompt
  // only, as kamcmd's interactive mode does when nothing is loaded.
  void Kamcmd(const std::string& body) {
    box_.StandIn("/usr/sbin/kamcmd",
                 "#!/bin/sh\nif [ $# = 0 ]; then\n  while IFS= read -r line; do\n"
                 "    echo \"kamcmd $line\" >> " +
                     ShellQuote(events_) +
                     "\n    printf 'kamcmd> %s\\n' \"$line\"\n  done\n"
                     "  printf 'kamcmd> '\n  " +
                     AfterCall() + "  exit 0\nfi\n" + "echo \"kamcmd $*\" >> " +
                     ShellQuote(events_) + "\n" + body +
                     "\n[ \"$1\" = dispatcher.reload ] && echo 'Ok. "
                     "Dispatcher successfully reloaded.'\n" +
                     AfterCall() + "exit 0\n");
  }
  // From now on every call of an outside program (LXD's client, kamcmd,
  // the site tools, systemctl) is counted, and the run is killed with
  // SIGKILL right after call number `call` has done its work (0: never).
  void KillAfterCall(int call) {
    Spit(CountPath(), "0\n");
    Spit(HookPath(), "n=$(($(cat " + ShellQuote(CountPath()) + ") + 1))\necho $n > " +
                         ShellQuote(CountPath()) + "\n[ $n -eq " + std::to_string(call) +
                         " ] && kill -9 $PPID\n");
  }
  // Calls are no longer counted; the number counted so far.
  int StopCounting() {
    ::unlink(HookPath().c_str());
    return std::stoi(Slurp(CountPath()));
  }

  // kamcmd is Kamailio's own, against the private Kamailio; its calls are
  // logged as the stand-in's are.
  void RealKamcmd() {
    const std::string real = box_.dir() + "/kamcmd-real";
    Spit(real, Slurp("/usr/sbin/kamcmd"));
    ::chmod(real.c_str(), 0755);
    Services().BindInto(box_, /*real_kamcmd=*/true);
    box_.StandIn("/usr/sbin/kamcmd",
                 "#!/bin/sh\nif [ $# = 0 ]; then\n  input=$(cat)\n  printf '%s\\n' \"$input\" | "
                 "sed 's/^/kamcmd /' >> " +
                     ShellQuote(events_) + "\n  printf '%s\\n' \"$input\" | " + ShellQuote(real) +
                     "\n  s=$?\nelse\n  echo \"kamcmd $*\" >> " + ShellQuote(events_) + "\n  " +
                     ShellQuote(real) + " \"$@\"\n  s=$?\nfi\n" + AfterCall() + "exit $s\n");
  }
  // a2ensite and a2dissite as Debian's: they link and unlink the site and
  // refuse a site that does not exist; a2ensite ends with `ensite_status`
  // before linking when that is not 0.
  void SiteTools(int ensite_status) {
    std::string script = R"(#!/bin/sh
name=$(basename "$0")
echo "$name $*" >> )" + ShellQuote(events_) +
                         R"(
available=/etc/apache2/sites-available/$1
enabled=/etc/apache2/sites-enabled/$1
if [ ! -e "$available" ] && [ ! -L "$enabled" ]; then
  echo "ERROR: Site ${1%.conf} does not exist!" >&2
  exit 1
fi
case $name in
  a2ensite) [ )" + std::to_string(ensite_status) +
                         R"( = 0 ] || exit )" + std::to_string(ensite_status) + R"(
            ln -sfn "../sites-available/$1" "$enabled" ;;
  a2dissite) rm -f "$enabled" ;;
esac
s=$?
)" + AfterCall() + "exit $s\n";
    box_.StandIn("/usr/sbin/a2ensite", script);
    box_.StandIn("/usr/sbin/a2dissite", script);
  }
  void Systemctl(int status) {
    box_.StandIn("/bin/systemctl", "#!/bin/sh\necho \"systemctl $*\" >> " + ShellQuote(events_) +
                                       "\n" + AfterCall() + "exit " + std::to_string(status) +
                                       "\n");
  }
  // lxdbr0 without any IPv4 address.
  void NoBridgeAddress() { before_ += "ip addr flush dev lxdbr0\n"; }
  // Another interface of the host, e.g. a front's on a cluster's tenant
  // network, with the address `cidr` (10.0.3.2/24).
  void Interface(const std::string& name, const std::string& cidr) {
    before_ += "ip link add " + ShellQuote(name) + " type bridge && ip addr add " +
               ShellQuote(cidr) + " dev " + ShellQuote(name) + " && ip link set " +
               ShellQuote(name) + " up || exit 99\n";
  }
  // The run may hold at most `count` open descriptors (ulimit -n), as under
  // a login shell's or a systemd unit's usual limit.
  void OpenFileLimit(int count) {
    before_ += "ulimit -n " + std::to_string(count) + " || exit 99\n";
  }
  // The database socket is not there.
  void NoDatabase() { box_.Overlay("/var/run/mysqld"); }
  // TMPDIR on a tmpfs of its own mounted with `options`; `prepare` (sh) runs
  // in the tmpfs's root after TMPDIR has been made there.
  void SmallTmpdir(const std::string& options, const std::string& prepare = ":") {
    std::string mount = box_.dir() + "/small";
    box_.Tmpfs(mount, options);
    tmpdir_ = mount + "/tmp";
    box_.Env("TMPDIR", tmpdir_);
    before_ += "(cd " + ShellQuote(mount) + " && mkdir tmp && " + prepare + ") || exit 99\n";
  }

  // Runs the tool; afterwards Left() tells what it left in TMPDIR.
  RunOutput Run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  before_ + "\"$0\" \"$@\"\ns=$?\nls -A \"$TMPDIR\" > " +
                                      ShellQuote(LeftPath()) + "\nexit $s",
                                  ZARN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOutput run = box_.Exec(argv);
    run.out = Normal(run.out);
    run.err = Normal(run.err);
    return run;
  }
  std::string Left() const { return Slurp(LeftPath()); }

  // The calls of the outside programs since the last ClearEvents, in order.
  std::string Events() const { return Normal(Slurp(events_)); }
  void ClearEvents() const {
    Spit(events_, "");
    lxc_.ClearCalls();
  }

  // A tenant's records under `did` and, with `site`, its enabled site, as
  // config leaves them; with `tenant_row`, its row in the tenant table too,
  // with the identity of the container of that name when LXD has one (as
  // the tool records it; without: as a host from before the table holds it).
  void Seed(const std::string& name, const std::string& ip, int did, bool site = true,
            bool tenant_row = true) {
    std::optional<std::string> uuid;
    if (tenant_row) {
      Json state = lxc_.State();
      const Json before = state;
      uuid = SeedIdentity(state, name, did);
      if (state != before) {
        lxc_.Write(state.dump());
      }
    }
    SeedTenantRows(Services().Db(), name, kFqdn, ip, did, uuid);
    if (site) {
      WriteEnabledSite(sites_, enabled_, "container-" + name + ".conf", TenantSite(name, ip));
    }
  }

  // The host's default HTTPS site, enabled, as the demo installs it.
  void DefaultHttpsSite() {
    WriteEnabledSite(sites_, enabled_, "000-default-https.conf", DefaultHttpsSiteConf());
  }
  const std::string& enabled_dir() const { return enabled_; }

  std::string SitePath(const std::string& name) const {
    return sites_ + "/container-" + name + ".conf";
  }
  // "none", "written" (not enabled), "enabled", or "dangling" (a link only).
  std::string Site(const std::string& name) const {
    bool written = ::access(SitePath(name).c_str(), F_OK) == 0;
    std::string link = enabled_ + "/container-" + name + ".conf";
    char target[256] = {};
    bool linked = ::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                  std::string(target) == "../sites-available/container-" + name + ".conf";
    return linked ? (written ? "enabled" : "dangling") : (written ? "written" : "none");
  }
  // A file inside a container; "" when there is none.
  std::string File(const std::string& container, const std::string& path) const {
    Json file = lxc_.Container(container)["files"][path];
    return file.is_null() ? "" : FileBytes(file);
  }
  bool Reloaded() const { return Events().find("systemctl reload apache2\n") != std::string::npos; }

 private:
  std::string LeftPath() const { return box_.dir() + "/left"; }
  std::string HookPath() const { return box_.dir() + "/after-call"; }
  std::string CountPath() const { return box_.dir() + "/calls"; }
  // Sourced by every stand-in after its work (the run's own process is $PPID).
  std::string AfterCall() const {
    return "[ -f " + ShellQuote(HookPath()) + " ] && . " + ShellQuote(HookPath()) + "\n";
  }

  void InstallLxc() {
    auto wrapper = [&](const std::string& program) {
      return "#!/bin/sh\necho \"" + program + " $*\" >> " + ShellQuote(events_) + "\n" + rules_ +
             "LXCSIM_PROGRAM=" + program + " /usr/bin/python3 " + ShellQuote(kSimulator) +
             " \"$@\"\ns=$?\n" + AfterCall() + "exit $s\n";
    };
    box_.StandIn("/usr/bin/" + client_, wrapper("/usr/bin/" + client_));
    std::string found = box_.dir() + "/path/" + client_;
    Spit(found, wrapper(client_));
    ::chmod(found.c_str(), 0755);
  }

  // Random parts of names and the temporary directory, made comparable.
  std::string Normal(std::string text) const {
    text = std::regex_replace(text, std::regex("(zarn-host\\*|zarn-lxc)[0-9]{9}"), "$1N");
    for (size_t at = text.find(tmpdir_); at != std::string::npos; at = text.find(tmpdir_, at)) {
      text.replace(at, tmpdir_.size(), "$TMPDIR");
    }
    return text;
  }

  Sandbox box_;
  std::string client_;  // the simulator's name: lxc, incus
  LxcSim lxc_;
  std::string sites_;
  std::string enabled_;
  std::string settings_;
  std::string events_;
  std::string tmpdir_;
  std::string rules_;
  std::string before_;
  int answers_ = 0;
};

inline Rows Domains() {
  return Services().Query("SELECT domain, did FROM domain ORDER BY id");
}
inline Rows Dispatchers() {
  return Services().Query("SELECT setid, destination, description FROM dispatcher ORDER BY id");
}

}  // namespace zarn::testing
