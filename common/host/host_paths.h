// Every program and fixed path of the host that the tool uses, in one place:
// a reader sees here all that the tool depends on outside itself, and the
// end-to-end tests put their stand-ins over exactly these paths.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// LXD's client, or Incus's: the settings' lxd_client picks one, and
// common/lxd/client.h alone says which. Status and list queries, the
// settings push and the host-name push run it by its full path; every other
// call names it ("lxc", "incus") and finds it through PATH (absolute
// directories only).
inline constexpr const char* kLxcPath = "/usr/bin/lxc";
inline constexpr const char* kLxcName = "lxc";
inline constexpr const char* kIncusPath = "/usr/bin/incus";
inline constexpr const char* kIncusName = "incus";
// Kamailio's control program (reloads).
inline constexpr const char* kKamcmdPath = "/usr/sbin/kamcmd";
// Apache's site tools and the service manager that reloads it.
inline constexpr const char* kA2ensitePath = "/usr/sbin/a2ensite";
inline constexpr const char* kA2dissitePath = "/usr/sbin/a2dissite";
inline constexpr const char* kSystemctlPath = "/bin/systemctl";
// The other fronts are reached through OpenSSH's client, with the keys and
// host names of root's ssh configuration.
inline constexpr const char* kSshPath = "/usr/bin/ssh";
// The host's FQDN comes from "hostname -f".
inline constexpr const char* kHostnameProgram = "/bin/hostname";

// Apache's site directory: one "container-NAME.conf" per tenant.
inline constexpr std::string_view kSiteDirectory = "/etc/apache2/sites-available";
// The enabled sites: links into kSiteDirectory, loaded in sorted order.
inline constexpr std::string_view kSitesEnabledDirectory = "/etc/apache2/sites-enabled";
// MariaDB's socket, where the Kamailio database is reached.
inline constexpr std::string_view kDatabaseSocket = "/var/run/mysqld/mysqld.sock";
// The PBX's outbound-proxy settings file inside each tenant container.
inline constexpr std::string_view kProxySettingsPath =
    "/etc/asterisk/quenta/sip__35-1-proxycfg.conf";
// A tenant container's host name, as the tool pushes it on a rename.
inline constexpr std::string_view kHostnamePath = "/etc/hostname";
// The tool's own state for the current boot: the tenants' locks, one marker
// per run that holds tenant locks (common/host/run_state.h), the turn of
// Kamailio's reload, and the note of an Apache reload that a site change
// still waits for. "/run/zarn-lxc" in the tool; a test program moves it to a
// private directory before it takes any lock, so that it never meets a real
// run on the host or another test program.
std::string RunDirectory();
std::string TenantLockDirectory();
std::string RunMarkerDirectory();
std::string ApacheReloadPendingPath();
// The host's settings (common/host/settings.h): "/etc/zarn-lxc/zarn-lxc.conf".
std::string SettingsPath();
// For test programs only, before the settings are read or anything is
// locked: the run directory and the settings file then lie under `root`
// ("ROOT/run/zarn-lxc", "ROOT/etc/zarn-lxc/zarn-lxc.conf").
void UseHostDirectoriesForTesting(const std::string& root);

}  // namespace zarn
