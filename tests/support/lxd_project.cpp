/*
 * Gives the test program a daemon project of its own and steers client calls into it through a
 * configuration directory named in an environment variable. Enter clears projects of dead
 * programs, creates one named after the process id, then writes the configuration; Leave undoes
 * this. The state is global, so a process has one project at a time.
 */
#include "tests/support/lxd_project.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/support/tenant_probes.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

std::string project;
// Left empty by a failed Enter and by Leave, which reads it to tell whether there is anything to
// undo.
std::string client_config;
std::string client_config_env;

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    words.push_back(word);
  }
  return words;
}

// Deletes every container of `name` and then the project itself.
void RemoveProject(const std::string& name) {
  auto listed = Lxc({"list", "--project", name, "-c", "n", "--format", "csv"});
  if (listed.status) {
    for (const auto& container : Words(listed.output)) {
      // The daemon refuses to delete a project that still holds containers, and --force takes
      // running ones too.
      Lxc({"delete", "--force", "--project", name, container});
    }
  }
  Lxc({"project", "delete", name});
}

// Projects PREFIX-PID whose process is gone.
void RemoveAbandoned(const std::string& prefix) {
  auto listed = Lxc({"project", "list", "--format", "csv"});
  if (!listed.status) {
    return;
  }
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    // The name is the first column; the current project's is marked so.
    std::string name = line.substr(0, line.find_first_of(", "));
    if (!name.starts_with(prefix + "-")) {
      continue;
    }
    const std::string pid = name.substr(prefix.size() + 1);
    // With prefix "db", "db-4711" gives 4711, while "db-x-4711" gives "x-4711" and is left alone
    // as another prefix's.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Signal 0 sends nothing and only asks whether the process exists; EPERM means it does, under
    // another user.
    if (::kill(std::stoi(pid), 0) == 0 || errno == EPERM) {
      continue;  // still at work
    }
    RemoveProject(name);
  }
}

}  // namespace

std::string LxdProject::Enter(const std::string& prefix, const std::string& config_env) {
  if (!fs::exists(Client()) || !Lxc({"info"}).status) {
    return Client() + " reaches no daemon (tests/setup/lxd.sh or incus.sh sets it up)";
  }
  RemoveAbandoned(prefix);
  project = prefix + "-" + std::to_string(::getpid());
  auto made = Lxc({"project", "create", project, "-c", "features.images=false", "-c",
                   "features.profiles=false", "-c", "features.storage.volumes=false"});
  if (!made.status) {
    std::string why = "cannot create the project " + project + ": " + Output(made);
    project.clear();
    return why;
  }
  client_config = "/var/tmp/" + prefix + "-lxc-XXXXXX";
  if (::mkdtemp(client_config.data()) == nullptr) {
    client_config.clear();
    // Nothing has been put into the project yet, so plain deletion is enough.
    Lxc({"project", "delete", project});
    project.clear();
    return "mkdtemp failed";
  }
  // Client commands without --project land in the project named here.
  Spit(client_config + "/config.yml",
       "default-remote: local\nremotes:\n  local:\n    addr: unix://\n"
       "    public: false\n    project: " +
           project + "\naliases: {}\n");
  client_config_env = config_env;
  ::setenv(client_config_env.c_str(), client_config.c_str(), 1);
  return "";
}

// The variable is unset before the directory goes, so the client calls in RemoveProject use the
// default configuration again; they name the project themselves.
void LxdProject::Leave() {
  if (client_config.empty()) {
    return;
  }
  ::unsetenv(client_config_env.c_str());
  fs::remove_all(client_config);
  client_config.clear();
  RemoveProject(project);
  project.clear();
}

const std::string& LxdProject::Name() {
  return project;
}

}  // namespace zarn::testing
