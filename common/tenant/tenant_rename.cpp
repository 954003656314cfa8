#include "common/tenant/tenant_rename.h"

#include "common/apache.h"
#include "common/common.h"
#include "common/container.h"
#include "common/kamalioFunc.h"
#include "common/lxd/instance.h"
#include "common/pbx.h"
#include "common/util/file.h"
#include "common/util/hosts.h"

namespace zarn {
namespace {

// The container's own host name and hosts file, already under the new name.
Status RenameInsideContainer(const std::string& old_name, const std::string& new_name) {
  // The pushed file stays until the hosts file has been edited too.
  std::optional<TempFile> hostname;
  TRY(PushHostName(new_name, &hostname));

  auto work = TempDir::Create(TempDirectory(), "zarn-lxc");
  if (!work) {
    return failf("failed to edit /etc/hosts file: {}", work.error().message);
  }
  if (auto pulled = lxd::PullFile(new_name, "/etc/hosts", work->path()); !pulled) {
    return failf("failed to pull the /etc/hosts file: {}", pulled.error().message);
  }
  const std::string hosts = work->path() + "/hosts";
  // The pulled copy is what the tenant's container holds: a symbolic link
  // there must not make us read, or write, a file of the host.
  auto content = ReadFile(hosts, /*follow_links=*/false);
  if (!content) {
    return failf("failed to read the pulled /etc/hosts file: {}", content.error().message);
  }
  if (auto written = ReplaceFile(hosts, RenameHostInHosts(*content, old_name, new_name),
                                 {.follow_links = false});
      !written) {
    return failf("failed to update the temporary hosts file: {}", written.error().message);
  }
  if (auto pushed = lxd::PushFile(hosts, new_name, "/etc/hosts"); !pushed) {
    return failf("failed to push the /etc/hosts file: {}", pushed.error().message);
  }
  return {};
}

}  // namespace

Status RenameTenantRecords(const std::string& old_name, const std::string& new_name,
                           const std::string& proxy, const std::string& fqdn,
                           mysql::Connection& db) {
  TRY(KamailioRename(old_name, new_name, fqdn, db));
  TRY(RenameInsideContainer(old_name, new_name));
  if (auto pbx = PBXProxyCfg("create", new_name, proxy, fqdn); !pbx) {
    return failf("failed to update PBX proxy configuration: {}", pbx.error().message);
  }
  TRY(RenameContainerVhost(old_name, new_name));
  if (!ReloadWebServer()) {
    return fail("failed Apache reload");
  }
  return {};
}

}  // namespace zarn
