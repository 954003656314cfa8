// The LXD client simulator (tests/support/lxcsim.py) in a Sandbox: installs
// it over /usr/bin/lxc and first in PATH, writes its initial state, and reads
// back its state and the calls it got. As Incus's client it is installed as
// /usr/bin/incus instead, on a host without /usr/bin/lxc (the sandbox's
// /usr/bin is its own), and answers as Incus's does. The state format and
// the simulator's knobs are described at the top of lxcsim.py.
//
//   Sandbox box;
//   LxcSim lxc(box, R"({"containers": {"t1": {"state": "RUNNING",
//                                             "ipv4": ["10.0.3.15"]}}})");
//   auto run = box.Run({"stop", "t1"});
//   EXPECT_EQ(lxc.Container("t1")["state"].str(), "STOPPED");
//   EXPECT_EQ(lxc.Calls()[1], (Argv{"lxc", "stop", "t1"}));
#pragma once

#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/sandbox.h"

namespace zarn::testing {

// One logged call: the program as the tool named it ("/usr/bin/lxc", or
// "lxc" when found through PATH; "/usr/bin/incus", "incus"), then its
// arguments.
using Argv = std::vector<std::string>;

// Which client the simulator is.
enum class SimClient { kLxd, kIncus };

class LxcSim {
 public:
  explicit LxcSim(Sandbox& sandbox, const std::string& state = "{}",
                  SimClient client = SimClient::kLxd);

  // Replaces the whole state (JSON text).
  void Write(const std::string& state) const;
  // The whole state as the simulator left it; a test failure if unreadable.
  Json State() const;
  // One container's entry; null when LXD has no such container.
  Json Container(const std::string& name) const;

  // Edits of one container's entry: a file's content (ASCII; a new file gets
  // mode 0644, root's), and the address it shows while running.
  void SetFile(const std::string& name, const std::string& path, const std::string& content) const;
  void SetAddress(const std::string& name, const std::string& address) const;
  // Its state word (RUNNING, STOPPED, ...), as if LXD had started or stopped it.
  void SetState(const std::string& name, const std::string& state) const;

  // Every call so far, in order.
  std::vector<Argv> Calls() const;
  // Forgets the calls so far (e.g. those of a test's own preparation).
  void ClearCalls() const;

  const std::string& state_path() const { return state_path_; }
  const std::string& log_path() const { return log_path_; }

 private:
  std::string state_path_;
  std::string log_path_;
};

// The bytes of a file kept by the simulator (its entry under "files": each
// byte is kept as the character of the same number).
std::string FileBytes(const Json& file);

}  // namespace zarn::testing
