// The client the tool runs for its containers, LXD's or Incus's, as the
// settings' lxd_client names it: every call of common/lxd/ and every message
// that names the client asks here, and nowhere else. The two clients take
// the same calls but for their snapshots' (instance.h says which).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/host/settings.h"
#include "common/util/result.h"

namespace zarn::lxd {

struct ClientProgram {
  // Its full path ("/usr/bin/lxc", "/usr/bin/incus").
  const char* path;
  // Its name: how messages name it, and how the calls through PATH run it.
  const char* name;
  bool incus = false;
};

// The client the setting names; not set, LXD's when a file is at
// `lxc_path`, else Incus's (pure but for that look).
ClientProgram ClientFor(std::optional<LxdClient> setting, const std::string& lxc_path);

// The host's client, by its settings and /usr/bin/lxc (looked for once per
// run); the error is the settings'.
Result<ClientProgram> Client();

// The host's client's name, for messages: its default's when the settings
// cannot be read (the run fails on them anyway).
std::string_view ClientName();

// `result`, its error as the client's call `command` says it ("lxc list:
// ...", "incus cluster list: ...").
template <class T>
Result<T> Named(std::string_view command, Result<T> result) {
  if (!result) {
    return failf("{} {}: {}", ClientName(), command, result.error().message);
  }
  return result;
}

}  // namespace zarn::lxd
