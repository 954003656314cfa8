// Tenant web sites: one Apache site per tenant that redirects HTTP to HTTPS
// and proxies the tenant domain to its container, and the web-server reload.
// None of the site operations reloads the web server; callers do that.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/host/host_paths.h"
#include "common/util/result.h"

namespace zarn {

// Writes the tenant's site "container-NAME.conf" (mode 0644) for the tenant
// domain NAME.FQDN proxied to IP, then enables it. The file is replaced
// whole by a rename, so Apache never sees a half-written site.
Status AddContainerVhost(const std::string& name, const std::string& ip);

// Disables and removes the tenant's site; a missing site is no failure.
void DeleteContainerVhost(const std::string& name);

// Moves the tenant's site to the new name and points its ServerName and
// ServerAlias lines at the new tenant domain; a tenant without a site is
// reported on standard output and is no failure.
Status RenameContainerVhost(const std::string& old_name, const std::string& new_name);

// A tenant's site as this host has it: its file's content (nullopt: no
// file) and whether it is enabled.
struct SiteState {
  std::string name;
  std::optional<std::string> content;
  bool enabled = false;
  bool operator==(const SiteState&) const = default;
};
SiteState ReadSiteState(const std::string& name);
// Makes the tenant's site what `state` says, byte for byte: the file
// written (mode 0644) and enabled or disabled, or disabled and removed.
// Noted as a site change as the operations above are.
Status PutSiteState(const SiteState& state);

// "systemctl reload apache2"; the process error on failure. The site
// operations above each note that Apache has a reload to do, from before
// they change a site; a successful reload clears the notes of changes made
// before it began.
Status ReloadWebServer();
// Whether a site changed since Apache last reloaded (a run stopped between
// the two).
bool ApacheReloadPending();

// The three site operations on any site directory (Apache's is
// kSiteDirectory); the tests point it at a directory of their own.
class SiteDirectory {
 public:
  explicit SiteDirectory(std::string dir) : dir_(std::move(dir)) {}

  Status Add(const std::string& name, const std::string& ip) const;
  void Delete(const std::string& name) const;
  Status Rename(const std::string& old_name, const std::string& new_name) const;

  // "container-NAME.conf", the name a2ensite and a2dissite take.
  static std::string FileName(const std::string& name);
  std::string Path(const std::string& name) const;

 private:
  std::string dir_;
};

// The site's text for a tenant domain and a container address.
std::string SiteContent(const std::string& domain, const std::string& ip);

// The container address of a site of the tool's shape for `domain`: the
// text SiteContent gives for that domain and some IPv4 address, byte for
// byte; none for any other text.
std::optional<std::string> SiteAddress(std::string_view content, const std::string& domain);

// The site text with the tenant domain of the old name changed to that of
// the new name on the ServerName and ServerAlias lines, and nowhere else.
std::string RenameSiteDomain(std::string_view content, std::string_view old_name,
                             std::string_view new_name);

}  // namespace zarn
