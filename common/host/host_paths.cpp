/*
 * Keeps the run directory and the settings path in one function-local static, which the path
 * functions read anew on each call. UseHostDirectoriesForTesting replaces both together; strings
 * returned before that still name the old place, so it has to come first.
 */
#include "common/host/host_paths.h"

namespace zarn {
namespace {

struct HostDirectories {
  std::string run = "/run/zarn-lxc";
  std::string settings = "/etc/zarn-lxc/zarn-lxc.conf";
};

HostDirectories& Directories() {
  static HostDirectories directories;
  return directories;
}

}  // namespace

std::string RunDirectory() {
  return Directories().run;
}
std::string TenantLockDirectory() {
  return RunDirectory() + "/tenants";
}
std::string RunMarkerDirectory() {
  return RunDirectory() + "/runs";
}
std::string ApacheReloadPendingPath() {
  return RunDirectory() + "/apache-reload-pending";
}
std::string SettingsPath() {
  return Directories().settings;
}

void UseHostDirectoriesForTesting(const std::string& root) {
  Directories() = {.run = root + "/run/zarn-lxc", .settings = root + "/etc/zarn-lxc/zarn-lxc.conf"};
}

}  // namespace zarn
