#include "tests/support/lxcsim.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

namespace zarn::testing {
namespace {

std::string Wrapper(const std::string& program) {
  return "#!/bin/sh\nLXCSIM_PROGRAM=" + ShellQuote(program) + " exec /usr/bin/python3 " +
         ShellQuote(std::string(ZARN_SOURCE_DIR) + "/tests/support/lxcsim.py") + " \"$@\"\n";
}

}  // namespace

LxcSim::LxcSim(Sandbox& sandbox, const std::string& state)
    : state_path_(sandbox.dir() + "/lxcsim-state.json"),
      log_path_(sandbox.dir() + "/lxcsim-log.jsonl") {
  sandbox.StandIn("/usr/bin/lxc", Wrapper("/usr/bin/lxc"));
  // A bare "lxc" is found here first, so the log tells the two apart.
  std::string path_dir = sandbox.dir() + "/lxcsim-path";
  Spit(path_dir + "/lxc", Wrapper("lxc"));
  ::chmod((path_dir + "/lxc").c_str(), 0755);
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
  auto state = Json::Parse(Slurp(state_path_));
  if (!state) {
    ADD_FAILURE() << "the simulator's state is no JSON: " << Slurp(state_path_);
    return {};
  }
  return *state;
}

Json LxcSim::Container(const std::string& name) const {
  return State()["containers"][name];
}

std::vector<Argv> LxcSim::Calls() const {
  std::vector<Argv> calls;
  std::istringstream lines(Slurp(log_path_));
  std::string line;
  while (std::getline(lines, line)) {
    auto call = Json::Parse(line);
    if (!call) {
      ADD_FAILURE() << "unreadable log line: " << line;
      continue;
    }
    calls.push_back(call->strings());
  }
  return calls;
}

void LxcSim::ClearCalls() const {
  Spit(log_path_, "");
}

std::string FileBytes(const Json& file) {
  // The characters are U+0000..U+00FF, in UTF-8 after parsing.
  const std::string& text = file["content"].str();
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      bytes += static_cast<char>(((c & 0x03) << 6) | (text[++i] & 0x3F));
    } else {
      bytes += static_cast<char>(c);
    }
  }
  return bytes;
}

}  // namespace zarn::testing
