#include "common/tenant_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/format.h>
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
#include "common/settings.h"
#include "common/system.h"
#include "common/tenant_lock.h"
#include "common/util/file.h"
#include "common/util/sha256.h"
#include "common/util/text.h"

#ifndef ZARN_VERSION
#define ZARN_VERSION "unknown"
#endif

namespace zarn {
namespace {

// UTC as "2026-12-16T14:52:43Z", and compact for file names.
std::string UtcTime(bool compact) {
  std::time_t now = std::chrono::system_clock::to_time_t(Sys().Now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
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

}  // namespace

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
                                  const std::string& target, bool trust_config) {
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
  if (!resume) {
    TRY_ASSIGN(auto held, ReadTenantRecords(name, db));
    if (!held.did.empty()) {
      return failf("{} is registered in Kamailio's database (did {}); nothing changed", name,
                   held.did);
    }
  }
  TRY(HostSettings());
  TRY_ASSIGN(auto proxy, ProxyAddress());
  TRY_ASSIGN(auto fqdn, GetFQDN());
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  if (!target.empty() && !resume) {
    TRY_ASSIGN(const auto members, ClusterMembers());
    TRY(CheckMember(members, target));
  }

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
