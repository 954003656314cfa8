// Runs the real binary (or any program) in a private mount namespace, with
// stand-in host programs bind-mounted over the fixed paths the tool uses and
// private directories over the ones it writes. Every Run gets a fresh
// namespace; state lives in the sandbox's own directory on the host, so a
// test can run the tool several times and inspect what it left behind.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace zarn::testing {

struct RunOutput {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

// Every run sees private, empty /run/zarn-lxc, /etc/zarn-lxc and
// /var/run/mysqld (no database) unless the test mounts them itself.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // The sandbox's directory on the host; removed with everything in it.
  const std::string& dir() const { return dir_; }
  // TMPDIR of the runs: dir()/tmp, empty at start.
  std::string tmpdir() const { return dir_ + "/tmp"; }

  // Writes `script` as an executable file and bind-mounts it over `path` in
  // every run. Returns the host path of the script. A target that does not
  // exist on the host is created empty first (a bind mount needs one). A
  // target that is a symlink is mounted over where it points (a2ensite and
  // a2dissite both point at a2enmod: give them one script that looks at $0).
  std::string StandIn(const std::string& path, const std::string& script);
  // Mounts an overlay over a host directory in every run, below every other
  // mount: what a run creates or removes there (a stand-in for a program
  // the host lacks, a program the host has) is the run's own, never the
  // host's.
  void Writable(const std::string& directory);
  // The runs see no `path`: its directory is made Writable and the file
  // removed there; the rest of the directory stays, and the host keeps it.
  void Hide(const std::string& path);
  // Bind-mounts a host file or directory over `target`.
  void Bind(const std::string& host_path, const std::string& target);
  // Bind-mounts a new, empty private directory over `target`; returns its
  // host path, where the test can read what the tool wrote.
  std::string Overlay(const std::string& target);
  // Mounts a fresh tmpfs over `target` in every run (e.g. "size=64k" to
  // provoke a full file system). Its content does not outlive the run.
  void Tmpfs(const std::string& target, const std::string& options = "");
  // /bin/hostname -f prints `fqdn` and a newline.
  void Fqdn(const std::string& fqdn);
  // Runs in a private network namespace in which the interface lxdbr0 (a
  // bridge, as LXD makes it) carries these addresses, e.g. {"10.0.3.1/24"}; none: no IPv4.
  void Bridge(const std::vector<std::string>& cidrs);
  // The runs' system log socket (/dev/log) is `socket_path`, a datagram
  // socket the test has bound: /dev is then a private tmpfs with the host's
  // null, zero, full, random, urandom and tty. Without this call a run's
  // /dev/log reaches nothing (never the host's system log).
  void Syslog(const std::string& socket_path);
  // Sets an environment variable for the runs.
  void Env(const std::string& key, const std::string& value);

  // Runs zarn-lxc with `args`; `input` becomes its standard input.
  RunOutput Run(const std::vector<std::string>& args, const std::string& input = "") const;
  // Runs any program in the same kind of namespace.
  RunOutput Exec(const std::vector<std::string>& argv, const std::string& input = "") const;

  // Names of the entries in tmpdir() (what the tool left behind).
  std::vector<std::string> Leftovers() const;

 private:
  std::string dir_;
  std::vector<std::string> writable_;  // overlaid before every other mount
  std::vector<std::string> setup_;     // shell lines run before the program
  std::map<std::string, std::string> env_;
  bool netns_ = false;
  int scripts_ = 0;
};

// Reads a whole file; "" when it cannot be read.
std::string Slurp(const std::string& path);
// Writes a file, creating directories as needed.
void Spit(const std::string& path, const std::string& content);

// A process umask for the lifetime of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};
// Single-quotes a word for sh.
std::string ShellQuote(const std::string& word);

// Compares `actual` with tests/golden/NAME; with ZARN_UPDATE_GOLDEN=1 in the
// environment, writes it instead.
void ExpectGolden(const std::string& name, const std::string& actual);

// True when the real-service tiers must run (CI sets ZARN_REQUIRE_REAL=1):
// a missing service is then a failure, not a skip.
bool RealServicesRequired();

}  // namespace zarn::testing

// Skips the test when a real service is missing, unless CI requires it.
#define ZARN_SKIP_UNLESS(condition, why)                      \
  do {                                                        \
    if (!(condition)) {                                       \
      if (::zarn::testing::RealServicesRequired()) {          \
        FAIL() << "required real service missing: " << (why); \
      }                                                       \
      GTEST_SKIP() << (why);                                  \
    }                                                         \
  } while (0)
