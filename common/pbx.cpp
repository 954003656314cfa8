/*
 * Builds the text for the requested action, writes it to a temporary file and has LXD push that
 * file into the container. An unknown action is refused before a file is made, and a failed step
 * ends the call before the push.
 */
#include "common/pbx.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "common/common.h"
#include "common/host/audit.h"
#include "common/lxd/instance.h"
#include "common/util/file.h"

namespace zarn {
namespace {

// printf-style: the proxy address, the container name, the host FQDN.
constexpr char kProxyTemplate[] =
    "[general](+)\n"
    "outboundproxy=%s,force\n"
    "fromdomain=%s.%s\n"
    "[proxy-cfg](!)\n";
// The three %s take six of the 68 bytes, so the fixed text is 62; sizeof also counts the closing
// NUL.
static_assert(sizeof kProxyTemplate - 1 == 68);

}  // namespace

std::string ProxySettings(const std::string& address, const std::string& name,
                          const std::string& fqdn) {
  return fmt::sprintf(kProxyTemplate, address, name, fqdn);
}

Status PBXProxyCfg(const std::string& action, const std::string& name, const std::string& address,
                   const std::string& fqdn) {
  std::string content;
  if (action == "create") {
    content = ProxySettings(address, name, fqdn);
  } else if (action == "delete") {
    content = kNeutralProxySettings;
  } else {
    return failf("unknown PBX proxy settings action \"{}\"", action);
  }

  auto temp = TempFile::Create(TempDirectory(), "zarn-host*");
  if (!temp) {
    return fail("failed to create a temporary file");
  }
  // An explicit chmod is not narrowed by the umask. The file is closed before its path is handed
  // on.
  TRY(temp->Chmod(0644));
  TRY(temp->Write(content));
  TRY(temp->Close());
  return audit::NoteIfDone(lxd::PushProxySettings(temp->path(), name),
                           fmt::format("PBX proxy settings of {} {}", name,
                                       action == "create" ? "written" : "made neutral"));
}

}  // namespace zarn
