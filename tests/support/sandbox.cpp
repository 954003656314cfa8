/*
 * Collects mounts, files and variables for a private environment and runs programs inside it. The
 * setup methods mostly append shell lines to setup_ or directories to writable_; no mount is made
 * until Exec, which writes them all into a script and starts it under unshare. The script mounts
 * the writable overlays first, then runs the setup lines in the order they were added, then
 * becomes the program. Setup therefore applies to each later run, and a later mount on the same
 * target covers an earlier one.
 */
#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zarn::testing {
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void Spit(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
      // added and the word opened again: it's becomes 'it'\''s'. An empty word still gives a pair
      // of quotes, and so stays an argument.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool RealServicesRequired() {
  const char* value = std::getenv("ZARN_REQUIRE_REAL");
  return value && std::string(value) == "1";
}

void ExpectGolden(const std::string& name, const std::string& actual) {
  std::string path = std::string(ZARN_SOURCE_DIR) + "/tests/golden/" + name;
  const char* update = std::getenv("ZARN_UPDATE_GOLDEN");
  // In update mode nothing is compared, so the test passes whatever the output is.
  if (update && std::string(update) == "1") {
    Spit(path, actual);
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << "missing golden file " << path;
  EXPECT_EQ(Slurp(path), actual) << "golden file " << name;
}

Sandbox::Sandbox() {
  std::string base = fs::temp_directory_path().string();
  std::string templ = base + "/zarn-sandbox-XXXXXX";
  char* made = ::mkdtemp(templ.data());
  if (!made) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  // Stays empty when mkdtemp failed, which the destructor checks before it removes anything.
  // mkdtemp creates the directory with mode 0700; the chmod lets other users enter it.
  dir_ = made;
  ::chmod(dir_.c_str(), 0755);
  fs::create_directories(dir_ + "/tmp");
  fs::create_directories(dir_ + "/bin");
  env_["TMPDIR"] = tmpdir();
  // The tool's own state and settings are never the host's, nor is the
  // database it reaches by default (the host's MariaDB's socket): a test
  // that needs one overlays or binds it again (the later mount is the one
  // seen), as the private MariaDB does.
  Overlay("/run/zarn-lxc");
  Overlay("/etc/zarn-lxc");
  Overlay("/var/run/mysqld");
  // Nor do its audit lines go to the host's system log.
  std::error_code ignored;
  // symlink_status does not follow links, so a /dev/log that is a dangling link counts as present
  // too.
  if (fs::exists(fs::symlink_status("/dev/log", ignored))) {
    Spit(dir_ + "/no-syslog", "");
    Bind(dir_ + "/no-syslog", "/dev/log");
  }
}

Sandbox::~Sandbox() {
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

std::string Sandbox::StandIn(const std::string& path, const std::string& script) {
  // The running number keeps scripts for programs of the same name apart, as in 0-hostname and
  // 1-hostname.
  std::string host =
      dir_ + "/bin/" + std::to_string(scripts_++) + "-" + fs::path(path).filename().string();
  Spit(host, script);
  ::chmod(host.c_str(), 0755);
  Bind(host, path);
  return host;
}

void Sandbox::Writable(const std::string& directory) {
  if (std::find(writable_.begin(), writable_.end(), directory) == writable_.end()) {
    writable_.push_back(directory);
  }
}

void Sandbox::Bind(const std::string& host_path, const std::string& target) {
  std::string t = ShellQuote(target);
  // A bind mount needs a mount point of the same kind as its source, so the source decides whether
  // a missing target becomes a directory or an empty file. It must exist on the host when Bind is
  // called. The target is created in an overlay if Writable covers its directory, otherwise in the
  // directory itself.
  if (fs::is_directory(host_path)) {
    setup_.push_back("[ -e " + t + " ] || mkdir -p " + t);
  } else {
    setup_.push_back("[ -e " + t + " ] || { mkdir -p \"$(dirname " + t + ")\"; : > " + t + "; }");
  }
  setup_.push_back("mount --bind " + ShellQuote(host_path) + " " + t);
}

void Sandbox::Hide(const std::string& path) {
  // The overlays are mounted before any setup line runs, so the rm acts on the run's own layer.
  Writable(fs::path(path).parent_path().string());
  setup_.push_back("rm -f " + ShellQuote(path));
}

std::string Sandbox::Overlay(const std::string& target) {
  // The target's path is repeated below overlay/, so /etc/zarn-lxc lies at overlay/etc/zarn-lxc in
  // the sandbox. Files written there remain for later runs, and a second call for the same target
  // returns the same directory with its content.
  std::string host = dir_ + "/overlay" + target;
  fs::create_directories(host);
  Bind(host, target);
  return host;
}

void Sandbox::Tmpfs(const std::string& target, const std::string& options) {
  std::string t = ShellQuote(target);
  setup_.push_back("mkdir -p " + t);
  setup_.push_back("mount -t tmpfs " + (options.empty() ? "" : "-o " + ShellQuote(options) + " ") +
                   "tmpfs " + t);
}

void Sandbox::Syslog(const std::string& socket_path) {
  const std::string host_dev = ShellQuote(dir_ + "/host-dev");
  fs::create_directories(dir_ + "/host-dev");
  // The real /dev has to be bound elsewhere first: the tmpfs mounted next hides it, and the device
  // nodes are then bound back from this copy.
  setup_.push_back("mount --bind /dev " + host_dev);
  setup_.push_back("mount -t tmpfs -o mode=0755 tmpfs /dev");
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    setup_.push_back(std::string("if [ -e ") + host_dev + "/" + node + " ]; then : > /dev/" + node +
                     "; mount --bind " + host_dev + "/" + node + " /dev/" + node + "; fi");
  }
  setup_.push_back("ln -s /proc/self/fd /dev/fd");
  // An empty file as mount point for the socket. The constructor's mount on /dev/log is already
  // hidden under the new /dev.
  setup_.push_back(": > /dev/log");
  setup_.push_back("mount --bind " + ShellQuote(socket_path) + " /dev/log");
}

void Sandbox::Fqdn(const std::string& fqdn) {
  // The script ignores its arguments, so it prints the name with or without -f.
  StandIn("/bin/hostname", "#!/bin/sh\nprintf '%s\\n' " + ShellQuote(fqdn) + "\n");
}

void Sandbox::Bridge(const std::vector<std::string>& cidrs) {
  netns_ = true;
  // A new network namespace starts with its loopback interface down. Call Bridge once per sandbox:
  // adding lxdbr0 a second time fails and ends the run's setup.
  setup_.push_back("ip link set lo up");
  setup_.push_back("ip link add lxdbr0 type bridge");
  setup_.push_back("ip link set lxdbr0 up");
  for (const auto& cidr : cidrs) {
    setup_.push_back("ip addr add " + ShellQuote(cidr) + " dev lxdbr0");
  }
}

void Sandbox::Env(const std::string& key, const std::string& value) {
  env_[key] = value;
}

RunOutput Sandbox::Run(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{ZARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return Exec(argv, input);
}

RunOutput Sandbox::Exec(const std::vector<std::string>& argv, const std::string& input) const {
  // Runs may be started from several threads at once.
  static std::atomic<int> counter = 0;
  // The counter is shared by all sandboxes, so each call gets its own .sh, .in, .out and .err
  // files. They stay until the sandbox is destroyed.
  std::string base = dir_ + "/run" + std::to_string(counter++);
  // With set -e a failing mount ends the run before the program starts; its message and status
  // then appear in the result as if they were the program's.
  std::string script = "set -e\nmount --make-rprivate /\n";
  // Each run's overlay has layers of its own: runs started at once never
  // share one.
  for (size_t i = 0; i < writable_.size(); ++i) {
    const std::string layers = base + ".overlay" + std::to_string(i);
    // An overlay needs its upper and work directories on one file system, so both lie below the
    // same base. What one run changes here is not seen by the next.
    script += "mkdir -p " + ShellQuote(layers + "/upper") + " " + ShellQuote(layers + "/work") +
              "\nmount -t overlay overlay -o " +
              ShellQuote("lowerdir=" + writable_[i] + ",upperdir=" + layers +
                         "/upper,workdir=" + layers + "/work") +
              " " + ShellQuote(writable_[i]) + "\n";
  }
  for (const auto& line : setup_) {
    script += line + "\n";
  }
  // exec replaces the shell, so the exit status or signal seen below is the program's own.
  script += "set +e\nexec \"$@\"\n";
  Spit(base + ".sh", script);
  Spit(base + ".in", input);

  std::vector<std::string> words{"unshare", "--mount", "--propagation", "private"};
  if (netns_) {
    words.push_back("--net");
  }
  words.insert(words.end(), {"--", "/bin/sh", base + ".sh"});
  words.insert(words.end(), argv.begin(), argv.end());

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Inherited variables that the sandbox sets are left out, so a name such as TMPDIR does not
    // appear twice.
    if (!env_.contains(entry.substr(0, entry.find('=')))) {
      env_strings.push_back(entry);
    }
  }
  for (const auto& [key, value] : env_) {
    env_strings.push_back(key + "=" + value);
  }
  // These arrays point into words and env_strings, which must not change from here until the
  // spawn.
  std::vector<char*> c_argv;
  for (auto& w : words) {
    c_argv.push_back(w.data());
  }
  c_argv.push_back(nullptr);
  std::vector<char*> c_env;
  for (auto& e : env_strings) {
    c_env.push_back(e.data());
  }
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, (base + ".in").c_str(), O_RDONLY, 0);
  // Output goes to files, not pipes, so a program that writes a lot cannot block while this
  // process only waits.
  posix_spawn_file_actions_addopen(&actions, 1, (base + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (base + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  RunOutput result;
  // posix_spawnp returns the error number itself. On failure the result keeps its status of -1.
  int rc = posix_spawnp(&pid, "unshare", &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start unshare";
    return result;
  }
  int status = 0;
  // A wait interrupted by a signal is started again.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = Slurp(base + ".out");
  result.err = Slurp(base + ".err");
  return result;
}

std::vector<std::string> Sandbox::Leftovers() const {
  std::vector<std::string> names;
  // Only the top level is listed, in no particular order, so sort the names before comparing
  // several.
  for (const auto& entry : fs::directory_iterator(tmpdir())) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace zarn::testing
