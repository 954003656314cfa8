// The tenant PBX's outbound-proxy settings: one small Asterisk settings file
// inside the container that sends all SIP traffic through the host's
// Kamailio on the bridge address and names the tenant domain.
#pragma once

#include <string>
#include <string_view>

#include "common/host/host_paths.h"
#include "common/util/result.h"

namespace zarn {

// The settings for the action "create": the proxy address and the tenant
// domain NAME.FQDN.
std::string ProxySettings(const std::string& address, const std::string& name,
                          const std::string& fqdn);

// The settings for the action "delete": no proxy, an empty template section.
inline constexpr std::string_view kNeutralProxySettings = "[general](+)\n[proxy-cfg](!)\n";

// Pushes the settings of the action ("create" or "delete") into the
// container NAME, through a temporary file (mode 0644) that is gone
// afterwards whatever the outcome. With "delete" address and fqdn are unused.
Status PBXProxyCfg(const std::string& action, const std::string& name, const std::string& address,
                   const std::string& fqdn);

}  // namespace zarn
