// An LXD (or Incus) project of the test program's own, for the tiers against
// the real daemon: every client call of the program (the test's and the
// tool's) goes to it through a client configuration of its own (LXD_CONF, or
// INCUS_CONF for Incus's client), so that the tool
// lists, checks and repairs only the program's containers, never a demo
// tenant or another program's container in the host's projects. It shares
// the default project's images and profiles, and is named PREFIX-PID so that
// two programs at work at once never share one; projects of programs that
// ended without removing theirs go, with their containers, when the next
// program of that prefix enters its own.
#pragma once

#include <string>

namespace zarn::testing {

class LxdProject {
 public:
  // Makes the project through the probes' client (tenant_probes.h) and
  // points `config_env` at it. "" on success, else what failed (the daemon
  // not reachable, the project refused).
  static std::string Enter(const std::string& prefix, const std::string& config_env = "LXD_CONF");
  // Removes the program's containers, the project and the configuration.
  static void Leave();
  // The project's name ("" before Enter).
  static const std::string& Name();
};

}  // namespace zarn::testing
