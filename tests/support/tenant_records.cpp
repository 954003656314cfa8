/*
 * Builds the database rows, container identity and Apache site of a tenant that a test wants to
 * find already in place. The did ties the records together: SeedIdentity derives a missing uuid
 * from it, and SeedTenantRows, which can be handed that uuid, uses it as the key of the rows it
 * inserts.
 */
#include "tests/support/tenant_records.h"

#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "common/kamailio/tenant_table.h"
#include "tests/support/private_mariadb.h"
#include "tests/support/sandbox.h"

namespace zarn::testing {

std::string SeedIdentity(Json& state, const std::string& name, int did) {
  // Checked before the lookups below, so an unknown name leaves the state unchanged.
  if (!state.contains("containers") || !state["containers"].contains(name)) {
    return "";
  }
  Json& entry = state["containers"][name];
  if (!entry.contains("uuid")) {
    // The did is zero-padded to the 12 digits of the last group: 42 gives
    // 5eed0000-0000-4000-8000-000000000042, the same in each run.
    entry["uuid"] = fmt::format("5eed0000-0000-4000-8000-{:012}", did);
  }
  return entry["uuid"].get<std::string>();
}

void SeedTenantRows(mysql::Connection& db, const std::string& name, const std::string& fqdn,
                    const std::string& ip, int did, const std::optional<std::string>& uuid) {
  using mysql::Param;
  const std::string d = std::to_string(did);
  if (uuid) {
    Exec(db, std::string(tenants::kCreateTenants));
    Exec(db, "INSERT INTO zarn_tenant(did, name, uuid, address) VALUES (?, ?, ?, ?)",
         {Param::Int(did), Param::Text(name), Param::Text(*uuid), Param::Text(ip)});
  }
  for (const std::string& domain : {name, name + "." + fqdn, ip}) {
    Exec(db, "INSERT INTO domain(domain, did) VALUES (?, ?)",
         {Param::Text(domain), Param::Text(d)});
  }
  Exec(db, "INSERT INTO domain_attrs(did, name, type, value) VALUES (?, 'setid', 0, ?)",
       {Param::Text(d), Param::Text(d)});
  Exec(db, "INSERT INTO dispatcher(setid, destination, priority, description) VALUES (?, ?, 1, ?)",
       {Param::Int(did), Param::Text("sip:" + ip + ":5060"), Param::Text(name + " default")});
}

std::string TenantSite(const std::string& name, const std::string& ip) {
  std::string content = Slurp(std::string(ZARN_SOURCE_DIR) + "/tests/golden/container-web01.conf");
  // Only web01 followed by a dot is replaced, so the name changes where it begins a host name.
  content = std::regex_replace(content, std::regex("web01\\."), name + ".");
  return std::regex_replace(content, std::regex("10\\.0\\.3\\.15"), ip);
}

std::string DefaultHttpsSiteConf() {
  return Slurp(std::string(ZARN_SOURCE_DIR) + "/scripts/000-default-https.conf");
}

void WriteEnabledSite(const std::string& available, const std::string& enabled,
                      const std::string& file, const std::string& content) {
  Spit(available + "/" + file, content);
  // With an error code create_symlink does not throw, so a link that exists already is kept and
  // just the content is rewritten.
  std::error_code ignored;
  std::filesystem::create_symlink("../sites-available/" + file, enabled + "/" + file, ignored);
}

}  // namespace zarn::testing
