// A tenant's records moved to its container's new name, once LXD has
// renamed the container: the Kamailio rows (did, address and DID rules
// kept), the host name and hosts file inside the container, the PBX
// settings, and the site, with Apache reloaded. The rename command runs it
// after LXD's rename; "check --fix" runs it for a rename that stopped
// half-way.
#pragma once

#include <string>

#include "common/util/mysql.h"
#include "common/util/result.h"

namespace zarn {

Status RenameTenantRecords(const std::string& old_name, const std::string& new_name,
                           const std::string& proxy, const std::string& fqdn,
                           mysql::Connection& db);

}  // namespace zarn
