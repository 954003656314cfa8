/*
 * Puts a Python simulator in place of the container client in a sandbox and talks to it through
 * two files: a JSON state and a log with one line per call. The constructor writes both before any
 * run. The object caches nothing: readers parse the files anew, and a setter reads the whole
 * state, changes one entry and writes it all back, so use setters while no simulated client is
 * running.
 */
#include "tests/support/lxcsim.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

namespace zarn::testing {
namespace {

// LXCSIM_PROGRAM carries the name the tool called, and `exec` makes the simulator's exit status
// the script's own.
std::string Wrapper(const std::string& program) {
  return "#!/bin/sh\nLXCSIM_PROGRAM=" + ShellQuote(program) + " exec /usr/bin/python3 " +
         ShellQuote(std::string(ZARN_SOURCE_DIR) + "/tests/support/lxcsim.py") + " \"$@\"\n";
}

}  // namespace

LxcSim::LxcSim(Sandbox& sandbox, const std::string& state, SimClient client)
    : state_path_(sandbox.dir() + "/lxcsim-state.json"),
      log_path_(sandbox.dir() + "/lxcsim-log.jsonl") {
  const std::string name = client == SimClient::kIncus ? "incus" : "lxc";
  if (client == SimClient::kIncus) {
    // A host moved to Incus: no LXD client, and none created on the host.
    sandbox.Writable("/usr/bin");
    sandbox.Hide("/usr/bin/lxc");
  }
  sandbox.StandIn("/usr/bin/" + name, Wrapper("/usr/bin/" + name));
  // A bare name is found here first, so the log tells the two apart.
  std::string path_dir = sandbox.dir() + "/lxcsim-path";
  Spit(path_dir + "/" + name, Wrapper(name));
  ::chmod((path_dir + "/" + name).c_str(), 0755);
  sandbox.Env("PATH", path_dir + ":/usr/sbin:/usr/bin:/sbin:/bin");
  sandbox.Env("LXCSIM_STATE", state_path_);
  sandbox.Env("LXCSIM_LOG", log_path_);
  Write(state);
  ClearCalls();
}

void LxcSim::Write(const std::string& state) const {
  Spit(state_path_, state);
}

Json LxcSim::State() const {
  auto state = ParseJson(Slurp(state_path_));
  if (!state) {
    ADD_FAILURE() << "the simulator's state is no JSON: " << Slurp(state_path_);
    return {};
  }
  return *state;
}

Json LxcSim::Container(const std::string& name) const {
  Json state = State();
  // The default state "{}" has no containers, hence the is_object check before the lookup.
  const Json& containers = state["containers"];
  return containers.is_object() && containers.contains(name) ? containers[name] : Json();
}

std::vector<Argv> LxcSim::Calls() const {
  std::vector<Argv> calls;
  std::istringstream lines(Slurp(log_path_));
  std::string line;
  while (std::getline(lines, line)) {
    auto call = ParseJson(line);
    if (!call || !call->is_array()) {
      // Fails the test but reads on, so one bad line does not hide the calls after it.
      ADD_FAILURE() << "unreadable log line: " << line;
      continue;
    }
    Argv argv;
    for (const Json& word : *call) {
      argv.push_back(Latin1Bytes(word.get<std::string>()));
    }
    calls.push_back(std::move(argv));
  }
  return calls;
}

void LxcSim::ClearCalls() const {
  Spit(log_path_, "");
}

std::string FileBytes(const Json& file) {
  return Latin1Bytes(file.value("content", ""));
}

void LxcSim::SetFile(const std::string& name, const std::string& path,
                     const std::string& content) const {
  Json state = State();
  Json& file = state["containers"][name]["files"][path];
  // Null means a new file; an existing one keeps its mode and owner. `file` refers into `state`,
  // so the dump below includes the change.
  if (file.is_null()) {
    file = Json{{"mode", "0644"}, {"uid", 0}, {"gid", 0}};
  }
  file["content"] = content;
  Write(state.dump());
}

void LxcSim::SetAddress(const std::string& name, const std::string& address) const {
  Json state = State();
  // Replaces the whole address list with this one address.
  state["containers"][name]["ipv4"] = Json::array({address});
  Write(state.dump());
}

void LxcSim::SetState(const std::string& name, const std::string& state_word) const {
  Json state = State();
  state["containers"][name]["state"] = state_word;
  Write(state.dump());
}

}  // namespace zarn::testing
