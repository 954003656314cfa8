#include "common/tenant_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "common/apache.h"
#include "common/cluster.h"
#include "common/common.h"
#include "common/container.h"
#include "common/host_paths.h"
#include "common/imported_config.h"
#include "common/inventory.h"
#include "common/kamalioFunc.h"
#include "common/pbx.h"
#include "common/rules.h"
#include "common/settings.h"
#include "common/system.h"
#include "common/tenant_lock.h"
#include "common/tenant_nic.h"
#include "common/tenant_table.h"
#include "common/util/file.h"
#include "common/util/sha256.h"
#include "common/util/text.h"

#ifndef ZARN_VERSION
// Recorded in the manifest when the build defines no version.
#define ZARN_VERSION "unknown"
#endif

namespace zarn {
namespace {

// UTC as "2026-12-16T14:52:43Z", and compact for file names.
std::string UtcTime(bool compact) {
  // The clock is read through Sys(), so a scripted system also sets the times in manifests and
  // file names.
  std::time_t now = std::chrono::system_clock::to_time_t(Sys().Now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // struct tm counts years from 1900 and months from 0: 126 and 11 stand for December 2026.
  const int year = utc.tm_year + 1900;
  const int month = utc.tm_mon + 1;
  if (compact) {
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", year, month, utc.tm_mday, utc.tm_hour,
                       utc.tm_min, utc.tm_sec);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, utc.tm_mday, utc.tm_hour,
                     utc.tm_min, utc.tm_sec);
}

std::string SiteWord(const std::string& name) {
  const SiteState site = ReadSiteState(name);
  if (!site.content) {
    return "none";
  }
  return site.enabled ? "enabled" : "disabled";
}

// Creates each missing level from the top down; one that exists is passed over and keeps its mode.
// For "/a/b" the search starts after the leading slash and yields "/a", then finds no further
// slash, so the whole path is made and the loop ends.
Status MakeDirectories(const std::string& path) {
  std::string sofar;
  size_t at = 0;
  while (at != std::string::npos) {
    at = path.find('/', at + 1);
    sofar = path.substr(0, at);
    if (sofar.empty()) {
      continue;
    }
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", sofar, errno));
    }
  }
  return {};
}

// Deletes what a backup of a running container made in LXD, whatever the
// outcome of the export.
class LxdLeftovers {
 public:
  LxdLeftovers() = default;
  LxdLeftovers(const LxdLeftovers&) = delete;
  LxdLeftovers& operator=(const LxdLeftovers&) = delete;
  ~LxdLeftovers() {
    // Newest first: the copied container goes before the snapshot it came from. A failed delete is
    // ignored, so it cannot replace the result of the export.
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
      (void)runCommandQuiet(kLxcName, {"delete", *it});
    }
  }
  void Add(std::string name) { names_.push_back(std::move(name)); }

 private:
  std::vector<std::string> names_;
};

// LXD's export of the container into `path`, from a copy of a snapshot when
// it runs; returns the instance name inside the export.
Result<std::string> Export(const std::string& name, bool running, const std::string& path) {
  std::string source = name;
  LxdLeftovers leftovers;
  if (running) {
    const std::string snapshot = "zarn-backup-" + RandomDigits();
    Progress("I: taking snapshot " + name + "/" + snapshot);
    if (auto made = runCommandStderr(kLxcName, {"snapshot", name, snapshot}); !made) {
      return failf("failed to snapshot container {}: {}", name, TrimSpace(made.error().message));
    }
    leftovers.Add(name + "/" + snapshot);
    source = snapshot;
    Progress("I: copying the snapshot to container " + source);
    if (auto copied = runCommandStderr(kLxcName, {"copy", name + "/" + snapshot, source});
        !copied) {
      return failf("failed to copy snapshot {}/{}: {}", name, snapshot,
                   TrimSpace(copied.error().message));
    }
    leftovers.Add(source);
  }
  Progress("I: exporting container " + source);
  // Asked for as gzip whatever the server's backups.compression_algorithm:
  // that is what a restore reads.
  if (auto exported = runCommandStderr(
          kLxcName, {"export", source, path, "--instance-only", "--compression", "gzip"});
      !exported) {
    return failf("failed to export container {}: {}", source, TrimSpace(exported.error().message));
  }
  return source;
}

// Trims the client's output, so that the value can be compared with a token exactly.
Result<std::string> ConfigValue(const std::string& name, const std::string& key) {
  auto run = runCommand(kLxcName, {"config", "get", name, key});
  TRY(run.status);
  return std::string(TrimSpace(run.output));
}

// What LXD made of the import of `stage`, judged before it ever starts: a
// refusal removes the import, so that nothing of the file stays.
Status CheckImportedConfig(const std::string& file, const std::string& stage) {
  auto listed = runCommand(kLxcPath, {"list", "--format", "json", "^" + stage + "$"});
  TRY(listed.status);
  const auto instances = nlohmann::json::parse(listed.output, nullptr, false);
  const nlohmann::json* instance = nullptr;
  if (instances.is_array()) {
    for (const auto& item : instances) {
      if (item.is_object() && item.value("name", "") == stage) {
        instance = &item;
      }
    }
  }
  if (instance == nullptr) {
    return failf("the imported container {} is not in LXD's listing", stage);
  }
  ImportRules rules{.profile_nic = [](const std::string& key) -> Result<std::string> {
    auto value = runCommand(kLxcName, {"profile", "device", "get", "default", "eth0", key});
    TRY(value.status);
    return std::string(TrimSpace(value.output));
  }};
  TRY_ASSIGN(const std::string refused, FirstRefusedConfig(instance->dump(), rules));
  if (refused.empty()) {
    return {};
  }
  if (auto removed = runCommandStderr(kLxcName, {"delete", stage}); !removed) {
    return failf(
        "{}: the container in it has {}, which a tenant container does not carry; the import "
        "{} could not be removed: {}",
        file, refused, stage, TrimSpace(removed.error().message));
  }
  return failf(
      "{}: the container in it has {}, which a tenant container does not carry; nothing "
      "changed (restore --trust-config keeps it)",
      file, refused);
}

// A did as the tool gives them: a whole number written without a leading
// zero ("007" would register domain did "007" beside dispatcher set 7).
bool DidVal(const std::string& did) {
  if (did.empty() || did.size() > 18 || did.front() == '0') {
    return false;
  }
  return std::all_of(did.begin(), did.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "sip:ADDRESS" or "sip:ADDRESS:PORT" at an IPv4 address of the tenant
// network; nothing else is a destination a tenant's set may hold.
bool DestinationVal(const std::string& destination, const IPv4Network& network) {
  if (!destination.starts_with("sip:")) {
    return false;
  }
  std::string_view rest = std::string_view(destination).substr(4);
  const size_t colon = rest.find(':');
  const std::string_view address = rest.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535) {
      return false;
    }
  }
  return IPv4Val(address) && network.Contains(address);
}

// A DID rule a restore writes: a shell pattern by the rule `did import`
// takes patterns by (the shape it writes), a number matched whole, or a
// regular expression the dialplan can compile, with a priority and a length
// that are no negative numbers. None of them holds a NUL.
bool RuleVal(const RuleRecord& rule) {
  if (rule.pr < 0 || rule.match_len < 0) {
    return false;
  }
  for (const std::string* text : {&rule.match_exp, &rule.subst_exp, &rule.repl_exp}) {
    if (text->find('\0') != std::string::npos) {
      return false;
    }
  }
  switch (rule.match_op) {
    case 0:
      return !rule.match_exp.empty() && std::all_of(rule.match_exp.begin(), rule.match_exp.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
    case 1: {
      RE2::Options options;
      options.set_log_errors(false);
      return !rule.match_exp.empty() && RE2(rule.match_exp, options).ok();
    }
    case 2:
      return DIDPatternVal(rule.match_exp);
    default:
      return false;
  }
}

// The manifest's rows judged as `did import` judges its rows, before
// anything changes. Returns the domain rows an operator added (neither the
// tenant's name, its tenant domain nor an address): kept, and listed.
Result<std::vector<std::string>> CheckRecords(const std::string& file,
                                              const backup::Manifest& manifest,
                                              const IPv4Network& network) {
  const TenantRecords& records = manifest.records;
  if (!records.did.empty() && !DidVal(records.did)) {
    return failf("{}: the manifest's \"did\" \"{}\" is not a whole number; nothing changed", file,
                 records.did);
  }
  for (const auto& rule : records.rules) {
    if (!RuleVal(rule)) {
      return failf("{}: the manifest's rule \"{}\" fails the DID-pattern rule; nothing changed",
                   file, rule.match_exp);
    }
  }
  for (const auto& row : records.dispatcher) {
    if (!DestinationVal(row.destination, network)) {
      return failf(
          "{}: the manifest's dispatcher destination \"{}\" is not a sip: URI at an address of the "
          "tenant network {}; nothing changed",
          file, row.destination, network.Text());
    }
  }
  std::vector<std::string> added;
  const std::string tenant_domain = manifest.name + "." + manifest.host;
  for (const auto& row : records.domains) {
    const std::string& domain = row.domain;
    if (domain == manifest.name || domain == tenant_domain) {
      continue;
    }
    if (IPv4Val(domain)) {
      if (!network.Contains(domain)) {
        return failf(
            "{}: the manifest's domain \"{}\" is an address outside the tenant network {}; nothing "
            "changed",
            file, domain, network.Text());
      }
      continue;
    }
    // A bare container name is the row a tenant of that name is found by.
    if (ContainerNameVal(domain) || domain.empty() ||
        domain.find_first_of(" \t\n;'\"\\") != std::string::npos) {
      return failf("{}: the manifest's domain \"{}\" is not a domain of tenant {}; nothing changed",
                   file, domain, manifest.name);
    }
    added.push_back(domain);
  }
  return added;
}

// What the manifest would register that is another tenant's already: a
// domain row, or (unless `numbers`) a DID pattern another did routes.
// `own` is the did registered under the restored name ("" when none).
Status CheckHeld(const std::string& file, const TenantRecords& records,
                 const std::vector<std::string>& added, const std::string& own, bool numbers,
                 mysql::Connection& db) {
  for (const auto& domain : added) {
    TRY_ASSIGN(auto holder,
               mysql::QueryValue(db, "SELECT did FROM domain WHERE domain = ? AND did <> ?",
                                 {mysql::Param::Text(domain), mysql::Param::Text(own)}));
    if (holder && !holder->null) {
      return failf(
          "{}: the manifest's domain \"{}\" is registered already (did {}); nothing changed", file,
          domain, holder->text);
    }
  }
  if (numbers) {
    return {};
  }
  std::vector<std::string> held;
  std::vector<std::string> dids;
  for (const auto& rule : records.rules) {
    const std::string& pattern = rule.match_exp;
    TRY_ASSIGN(auto holder,
               mysql::QueryValue(db,
                                 "SELECT attrs FROM dialplan WHERE dpid = ? AND match_exp = ? AND "
                                 "attrs <> ? ORDER BY id LIMIT 1",
                                 {mysql::Param::Text(DialplanRule::kDialplanId),
                                  mysql::Param::Text(pattern), mysql::Param::Text(own)}));
    if (holder && !holder->null) {
      held.push_back(pattern);
      if (std::find(dids.begin(), dids.end(), holder->text) == dids.end()) {
        dids.push_back(holder->text);
      }
    }
  }
  if (held.empty()) {
    return {};
  }
  return failf(
      "{}: the manifest's rules {} are routed to another tenant already (did {}); nothing "
      "changed (restore --numbers restores them too)",
      file, fmt::join(held, ", "), fmt::join(dids, ", "));
}

}  // namespace

// Worked out from the manifest rather than stored, so two restores of one file arrive at the same
// token. A change in what ManifestJson writes changes the tokens, and containers marked earlier
// are then no longer recognised.
std::string BackupToken(const backup::Manifest& manifest) {
  return Sha256Hex(backup::ManifestJson(manifest));
}

Result<std::string> BackupTenant(const std::string& name, const std::string& file, bool verify) {
  TRY_ASSIGN(auto lock, TenantLock::Acquire({name}));
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  TRY_ASSIGN(auto found, inventory::FindContainer(name, network));
  if (!found) {
    return failf("container {} does not exist", name);
  }
  TRY_ASSIGN(auto fqdn, GetFQDN());
  TRY_ASSIGN(auto db, OpenDB());
  TRY_ASSIGN(auto records, ReadTenantRecords(name, db));

  backup::Manifest manifest;
  manifest.version = ZARN_VERSION;
  manifest.created = UtcTime(false);
  manifest.name = name;
  manifest.host = fqdn;
  manifest.address = found->address;
  if (manifest.address.empty()) {
    // A stopped container has no address LXD reports: the tenant's is the
    // one it is registered with (its pinned one), else its address row.
    TRY_ASSIGN(auto tenant, tenants::ByName(name, db));
    if (tenant && IPv4Val(tenant->address)) {
      manifest.address = tenant->address;
    } else {
      for (const auto& row : records.domains) {
        if (IPv4Val(row.domain)) {
          manifest.address = row.domain;
          break;
        }
      }
    }
  }
  manifest.running = found->state == "RUNNING";
  manifest.records = std::move(records);
  for (auto [key, value] : {std::pair{"limits.memory", found->memory},
                            std::pair{"limits.memory.enforce", found->memory_enforce},
                            std::pair{"limits.cpu.allowance", found->cpu_allowance},
                            std::pair{"root.size", found->disk_size}}) {
    if (!value.empty()) {
      manifest.limits[key] = value;
    }
  }
  manifest.site = SiteWord(name);

  std::string path = file;
  if (path.empty()) {
    TRY(MakeDirectories(std::string(backup::kBackupDirectory)));
    // Two backups within one second each get a file of their own.
    const std::string stem = fmt::format("{}/{}-{}", backup::kBackupDirectory, name, UtcTime(true));
    path = stem + std::string(backup::kBackupSuffix);
    for (int n = 2; ::access(path.c_str(), F_OK) == 0; ++n) {
      path = fmt::format("{}-{}{}", stem, n, backup::kBackupSuffix);
    }
  }
  // The export goes beside the backup: the same file system, and a place
  // the operator chose for files of this size.
  TRY_ASSIGN(auto exported, TempFile::Create(DirectoryOf(path), ".zarn-export"));
  TRY(exported.Close());
  TRY_ASSIGN(manifest.export_name, Export(name, manifest.running, exported.path()));
  // Read back as a restore will read it, before anything says it is kept.
  TRY_ASSIGN(auto inside, backup::ExportedName(exported.path()));
  if (inside != manifest.export_name) {
    return failf("LXD's export of {} holds {}, not {}", name, inside, manifest.export_name);
  }
  Progress("I: writing " + path);
  TRY(backup::WriteArchive(path, manifest, exported.path()));
  if (verify) {
    Progress("I: verifying " + path);
    TRY(backup::ReadArchive(path));
  }
  return path;
}

Result<std::string> RestoreTenant(const std::string& file, const std::string& requested,
                                  const std::string& target, bool trust_config, bool numbers) {
  // Everything about the file is checked first, into a private copy of the
  // export that LXD then imports.
  TRY_ASSIGN(auto work, TempDir::Create(TempDirectory(), "zarn-restore"));
  const std::string export_path = work.path() + "/" + std::string(backup::kExportMember);
  Progress("I: verifying " + file);
  TRY_ASSIGN(auto manifest, backup::ReadArchive(file, export_path));
  TRY_ASSIGN(auto inside, backup::ExportedName(export_path));
  if (inside != manifest.export_name) {
    return failf(
        "{}: the manifest does not match the container inside: it names {}, the export "
        "holds {}",
        file, manifest.export_name, inside);
  }
  if (!ContainerNameVal(manifest.name)) {
    return failf("{}: the manifest's container name fails the container-name rule", file);
  }
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  TRY_ASSIGN(const auto added, CheckRecords(file, manifest, network));
  const std::string name = requested.empty() ? manifest.name : requested;
  TRY_ASSIGN(auto lock, TenantLock::Acquire({name}));
  const std::string token = BackupToken(manifest);
  // One file restored under two names at once stages two imports.
  const std::string stage = "zarn-restore-" + Sha256Hex(token + "\n" + name).substr(0, 12);

  TRY_ASSIGN(bool exists, ContExists(name));
  bool resume = false;
  if (exists) {
    auto marker = ConfigValue(name, std::string(kRestoreKey));
    resume = marker && *marker == token;
    if (!resume) {
      return failf("container {} exists: LXD lists it; nothing changed", name);
    }
  }
  TRY_ASSIGN(auto db, OpenDB());
  TRY_ASSIGN(auto held, ReadTenantRecords(name, db));
  if (!resume && !held.did.empty()) {
    return failf("{} is registered in Kamailio's database (did {}); nothing changed", name,
                 held.did);
  }
  TRY(HostSettings());
  TRY_ASSIGN(auto proxy, ProxyAddress());
  TRY_ASSIGN(auto fqdn, GetFQDN());
  if (!target.empty() && !resume) {
    TRY_ASSIGN(const auto members, ClusterMembers());
    TRY(CheckMember(members, target));
  }
  TRY(CheckHeld(file, manifest.records, added, held.did, numbers, db));

  if (!resume) {
    // Imported under a name of its own and marked before it takes the
    // tenant's name: a restore interrupted before the rename leaves a
    // container that the next run recognises by name and starts over.
    TRY_ASSIGN(bool staged, ContExists(stage));
    if (staged) {
      TRY(runCommandStderr(kLxcName, {"delete", stage}));
    }
    Progress("I: importing " + name);
    if (auto imported = runCommandStderr(kLxcName, {"import", export_path, stage}); !imported) {
      return failf("failed to import the container: {}", TrimSpace(imported.error().message));
    }
    if (!trust_config) {
      TRY(CheckImportedConfig(file, stage));
    }
    // LXD 5.0's import has no --target: the container lands on the member
    // whose API the client reaches, and moves from there while it is stopped.
    if (!target.empty()) {
      TRY_ASSIGN(auto imported, inventory::FindContainer(stage, network));
      if (!imported || imported->location != target) {
        Progress("I: moving " + name + " to " + target);
        if (auto moved = MoveContainer(stage, target); !moved) {
          return failf("failed to move the container to {}: {}", target,
                       TrimSpace(moved.error().message));
        }
      }
    }
    TRY(runCommandStderr(kLxcName, {"config", "set", stage, std::string(kRestoreKey), token}));
    TRY(runCommandStderr(kLxcName, {"rename", stage, name}));
  }
  // The export holds the host name it was taken with. Any file operation on
  // a stopped container costs its next start about a second in LXD 5.0, so
  // the name is pushed only when it changes.
  if (name != manifest.name) {
    TRY(PushHostName(name));
  }
  TRY(tenant_nic::SecureNic(name, network));
  // A restore is waited for: the address is asked for more often than a
  // launch does.
  TRY_ASSIGN(auto started, StartListedContainer(name, network, std::chrono::milliseconds(200)));
  const std::string& address = started.address;
  if (!IPv4Val(address)) {
    return failf("container address {} is not an IPv4 address", address);
  }
  TRY(PBXProxyCfg("create", name, proxy, fqdn));
  Progress("I: registering " + name + " in Kamailio");
  TRY_ASSIGN(auto did, KamailioRestore(name, address, fqdn, manifest.records, manifest.name,
                                       manifest.host, manifest.address, db, IdentityOf(started)));
  for (const auto& domain : added) {
    Progress(fmt::format("I: domain {} is a row an operator added: kept", domain));
  }
  if (!manifest.records.did.empty() && did != manifest.records.did) {
    Progress(fmt::format("I: did {} is taken: {} and its rules are under did {}",
                         manifest.records.did, name, did));
  }
  std::map<std::string, std::string> limits;
  for (const auto& [key, value] : manifest.limits) {
    if (key.starts_with("limits.")) {
      limits[key] = value;
    }
  }
  TRY(ResContainerCfg(name, "", limits));
  if (manifest.site == "none") {
    DeleteContainerVhost(name);
  } else {
    TRY(AddContainerVhost(name, address));
    if (manifest.site == "disabled" &&
        !runCommandQuiet(kA2dissitePath, {SiteDirectory::FileName(name)})) {
      return fail("failed to disable Apache site");
    }
  }
  if (!ReloadWebServer()) {
    return fail("failed Apache reload");
  }
  TRY(runCommandStderr(kLxcName, {"config", "unset", name, std::string(kRestoreKey)}));
  return name;
}

}  // namespace zarn
