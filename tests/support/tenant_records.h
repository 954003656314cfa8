// A tenant's records as the tool leaves them, for the tests that start from
// a host where tenants exist already (the e2e host, tests/e2e/host.h, and
// the in-process database host, tests/support/database_host.h): the same
// rows, identity and site on either host.
#pragma once

#include <optional>
#include <string>

#include "common/util/mysql.h"
#include "tests/support/json.h"

namespace zarn::testing {

// The identity of container `name` in a state of the LXD client simulator
// (tests/support/lxcsim.py); one made from `did` is given to it first where
// it has none (so `state` changes and is to be written back). "" when the
// state has no such container.
std::string SeedIdentity(Json& state, const std::string& name, int did);

// A tenant's rows under `did`: with `uuid`, its row in the tenant table
// (made first where missing) with that identity and `ip`; its name, its
// name under `fqdn` and `ip` in domain, its setid attribute and its
// dispatcher destination.
void SeedTenantRows(mysql::Connection& db, const std::string& name, const std::string& fqdn,
                    const std::string& ip, int did, const std::optional<std::string>& uuid);

// The site the tool writes for tenant `name` at `ip`.
std::string TenantSite(const std::string& name, const std::string& ip);
// The host's default HTTPS site, as the demo installs it.
std::string DefaultHttpsSiteConf();
// `content` written as site `file` in `available` and enabled as a2ensite
// does: a link ../sites-available/FILE in `enabled`.
void WriteEnabledSite(const std::string& available, const std::string& enabled,
                      const std::string& file, const std::string& content);

}  // namespace zarn::testing
