#include "common/backup/tenant_backup.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "common/apache.h"
#include "common/backup/backup_leftovers.h"
#include "common/backup/imported_config.h"
#include "common/common.h"
#include "common/container.h"
#include "common/fronts/fronts.h"
#include "common/host/host_paths.h"
#include "common/host/rules.h"
#include "common/host/settings.h"
#include "common/host/system.h"
#include "common/kamailio/tenant_table.h"
#include "common/kamalioFunc.h"
#include "common/lxd/cluster.h"
#include "common/lxd/instance.h"
#include "common/lxd/listing.h"
#include "common/lxd/tenant_nic.h"
#include "common/pbx.h"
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

// A backup's snapshot of the tenant and the copy of it that is exported,
// both named `run`; the copy carries the tenant's volatile.uuid, so that
// what it is stays known whatever happens to the tenant's name meanwhile.
Status TakeSnapshot(const std::string& name, const std::string& uuid, const std::string& run) {
  Progress("I: taking snapshot " + name + "/" + run);
  if (auto made = lxd::Snapshot(name, run); !made) {
    return failf("failed to snapshot container {}: {}", name, TrimSpace(made.error().message));
  }
  Progress("I: copying the snapshot to container " + run);
  if (auto copied = lxd::CopySnapshot(name, run, run, lxd::kBackupOfKey, uuid); !copied) {
    return failf("failed to copy snapshot {}/{}: {}", name, run, TrimSpace(copied.error().message));
  }
  return {};
}

// LXD's export of the copy `run` into `path`. No tenant lock is needed: the
// copy is no tenant's, and the run's marker keeps a check from taking it.
Status ExportCopy(const std::string& run, const std::string& path) {
  Progress("I: exporting container " + run);
  // Asked for as gzip whatever the server's backups.compression_algorithm:
  // that is what a restore reads.
  if (auto exported = lxd::Export(run, path); !exported) {
    return failf("failed to export container {}: {}", run, TrimSpace(exported.error().message));
  }
  return {};
}

// LXD's "Instance snapshot not found" or "Not Found".
bool SaysNotFound(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("not found") != std::string::npos;
}

// Deletes the copy and the snapshot of backup `run` of the tenant container
// whose volatile.uuid is `uuid`, by that identity: the tenant may have been
// renamed or deleted while its lock was not held. Each is deleted under the
// lock of the tenant's name as LXD lists it then, and only once LXD shows it
// under that name with that uuid.
Status RemoveOwnLeftovers(const std::string& uuid, const std::string& run,
                          const IPv4Network& network) {
  Status result;
  for (int attempt = 0; attempt < 3; ++attempt) {
    TRY_ASSIGN(auto containers, lxd::ListContainers(network));
    std::string tenant;
    for (const auto& c : containers) {
      if (c.uuid == uuid) {
        tenant = c.name;
      }
    }
    std::vector<std::string> names{run};
    if (!tenant.empty()) {
      names.push_back(tenant);
    }
    TRY_ASSIGN(auto lock, TenantLock::Acquire(names));
    // Whether to look again.
    auto again = HoldingTenantLock(std::move(lock), [&]() -> Result<bool> {
      TRY_ASSIGN(auto copy, lxd::FindContainer(run, network));
      if (copy && copy->backup_of == uuid) {
        if (auto deleted = lxd::Delete(run); !deleted) {
          return failf("failed to delete container {}: {}", run,
                       TrimSpace(deleted.error().message));
        }
      }
      if (tenant.empty()) {
        return false;  // its snapshots went with it
      }
      TRY_ASSIGN(auto now, lxd::FindContainer(tenant, network));
      if (!now || now->uuid != uuid) {
        return true;  // renamed or deleted before its lock was taken: look again
      }
      // Deleted whether or not the listing shows it: a snapshot that is
      // gone already is what is wanted.
      if (auto deleted = lxd::DeleteSnapshot(tenant, run);
          !deleted && !SaysNotFound(deleted.error().message)) {
        return failf("failed to delete snapshot {}/{}: {}", tenant, run,
                     TrimSpace(deleted.error().message));
      }
      return false;
    });
    TRY(again);
    if (!*again) {
      return {};
    }
  }
  return failf("container {} was renamed again and again: snapshot {} is left to check --fix", uuid,
               run);
}

Result<std::string> ConfigValue(const std::string& name, const std::string& key) {
  return lxd::ConfigGet(name, key);
}

// What LXD made of the import of `stage`, judged before it ever starts: a
// refusal removes the import, so that nothing of the file stays.
Status CheckImportedConfig(const std::string& file, const std::string& stage) {
  TRY_ASSIGN(auto listed, lxd::ListingOf(stage));
  const auto instances = nlohmann::json::parse(listed, nullptr, false);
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
    return lxd::ProfileDeviceGet("default", "eth0", key);
  }};
  TRY_ASSIGN(const std::string refused, FirstRefusedConfig(instance->dump(), rules));
  if (refused.empty()) {
    return {};
  }
  if (auto removed = lxd::Delete(stage); !removed) {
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

// Writes the export inside `file` into the FIFO at `fifo` once LXD's client
// has opened it, until it is all written or `stop` is set (the client has
// ended). A reader that goes away fails a write (EPIPE): SIGPIPE is blocked
// on this thread, which only feeds the FIFO.
Status FeedFifo(const std::string& fifo, const std::string& file, const std::string& export_sum,
                const std::atomic<bool>& stop, bool& cut_short) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  UniqueFd out;
  while (!out && !stop) {
    out = UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!out) {
      if (errno != ENXIO) {
        return std::unexpected(PathError("open", fifo, errno));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (!out) {
    cut_short = true;
    return fail("LXD's client ended before it read the export");
  }
  return backup::StreamExport(file, export_sum, [&](std::string_view piece) -> Status {
    while (!piece.empty()) {
      const ssize_t n = ::write(out.get(), piece.data(), piece.size());
      if (n > 0) {
        piece.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        if (stop) {
          cut_short = true;
          return fail("LXD's client ended before it read the whole export");
        }
        pollfd ready{.fd = out.get(), .events = POLLOUT, .revents = 0};
        (void)::poll(&ready, 1, 200);
      } else if (n < 0 && errno != EINTR) {
        cut_short = errno == EPIPE;
        return std::unexpected(PathError("write", fifo, errno));
      }
    }
    return {};
  });
}

// LXD's import of the export inside `file` as container `stage`, streamed
// from the file through a FIFO: no copy of the export is made (LXD's daemon
// keeps its own while it unpacks). The export is hashed again as it passes;
// an import of anything but what was verified is deleted again.
Status ImportStreamed(const std::string& file, const std::string& export_sum,
                      const std::string& stage) {
  TRY_ASSIGN(auto work, TempDir::Create(TempDirectory(), "zarn-restore"));
  const std::string fifo = work.path() + "/" + std::string(backup::kExportMember);
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    return std::unexpected(PathError("mkfifo", fifo, errno));
  }
  std::atomic<bool> stop = false;
  Status fed;
  bool cut_short = false;
  std::thread feeder([&] { fed = FeedFifo(fifo, file, export_sum, stop, cut_short); });
  Status imported = lxd::Import(fifo, stage);
  stop = true;
  feeder.join();
  // A client that failed stopped reading: its own error says why.
  if (!imported && (fed || cut_short)) {
    return failf("failed to import the container: {}", TrimSpace(imported.error().message));
  }
  if (!fed) {
    auto staged = ContExists(stage);
    if (staged && *staged) {
      if (auto removed = lxd::Delete(stage); !removed) {
        return failf("{}; the import {} could not be removed: {}", fed.error().message, stage,
                     TrimSpace(removed.error().message));
      }
    }
    return failf("{}; nothing of it was kept", fed.error().message);
  }
  return imported;
}

// The export is of the copy a backup made, which carries the key naming
// what it copies; the restored tenant is no copy. A file of an earlier
// version has no such key (LXD then refuses the unset, which is fine).
void DropBackupMark(const std::string& stage) {
  (void)lxd::ConfigUnset(stage, std::string(lxd::kBackupOfKey), lxd::Said::kNothing);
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

std::string BackupToken(const backup::Manifest& manifest) {
  return Sha256Hex(backup::ManifestJson(manifest));
}

namespace {

// What a backup reads under the tenant's lock: the manifest (all but the
// export's name) and the tenant's identity.
struct BackupStart {
  backup::Manifest manifest;
  std::string uuid;
};

Result<BackupStart> ReadForBackup(const std::string& name, const IPv4Network& network) {
  TRY_ASSIGN(auto found, lxd::FindContainer(name, network));
  if (!found) {
    return failf("container {} does not exist", name);
  }
  if (found->uuid.empty()) {
    return failf("LXD shows no volatile.uuid for container {}", name);
  }
  TRY_ASSIGN(auto fqdn, GetFQDN());
  TRY_ASSIGN(auto db, OpenDB());
  TRY_ASSIGN(auto records, ReadTenantRecords(name, db));

  BackupStart start{.uuid = found->uuid};
  backup::Manifest& manifest = start.manifest;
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
  return start;
}

Result<std::string> NewBackupPath(const std::string& name) {
  TRY(MakeDirectories(std::string(backup::kBackupDirectory)));
  // Two backups within one second each get a file of their own.
  const std::string stem = fmt::format("{}/{}-{}", backup::kBackupDirectory, name, UtcTime(true));
  std::string path = stem + std::string(backup::kBackupSuffix);
  for (int n = 2; ::access(path.c_str(), F_OK) == 0; ++n) {
    path = fmt::format("{}-{}{}", stem, n, backup::kBackupSuffix);
  }
  return path;
}

// The export of the copy `run`, read back as a restore will read it, and
// the file written (and with `verify` read whole) before anything says it
// is kept.
Status WriteBackupFile(const std::string& run, const std::string& path,
                       const backup::Manifest& manifest, bool verify) {
  // The export goes beside the backup: the same file system, and a place
  // the operator chose for files of this size.
  TRY_ASSIGN(auto exported, TempFile::Create(DirectoryOf(path), ".zarn-export"));
  TRY(exported.Close());
  TRY(ExportCopy(run, exported.path()));
  TRY_ASSIGN(auto inside, backup::ExportedName(exported.path()));
  if (inside != manifest.export_name) {
    return failf("LXD's export of {} holds {}, not {}", manifest.name, inside,
                 manifest.export_name);
  }
  Progress("I: writing " + path);
  TRY(backup::WriteArchive(path, manifest, exported.path()));
  if (verify) {
    Progress("I: verifying " + path);
    TRY(backup::ReadArchive(path));
  }
  return {};
}

}  // namespace

Result<std::string> BackupTenant(const std::string& name, const std::string& file, bool verify) {
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  const std::string run = NewBackupRunName();
  backup::Manifest manifest;
  std::string uuid;
  std::string path = file;
  // Marked before anything is made in LXD, and until it is all gone again:
  // a check leaves alone what a live backup has made.
  std::optional<LockFile> marker;
  // The records and the snapshot under the tenant's lock; the export, the
  // long part, from the copy without it, so that other runs on the tenant
  // are not held up meanwhile.
  TRY(HoldingLockTakenIn([&](std::optional<TenantLock>& lock) -> Status {
    TRY_ASSIGN(auto acquired, TenantLock::Acquire({name}));
    lock.emplace(std::move(acquired));
    TRY_ASSIGN(auto start, ReadForBackup(name, network));
    manifest = std::move(start.manifest);
    uuid = std::move(start.uuid);
    if (path.empty()) {
      TRY_ASSIGN(path, NewBackupPath(name));
    }
    TRY_ASSIGN(auto marked, MarkBackupRun(run));
    marker.emplace(std::move(marked));
    if (auto taken = TakeSnapshot(name, uuid, run); !taken) {
      if (RemoveOwnLeftovers(uuid, run, network)) {
        UnmarkBackupRun(run);
      }
      return std::unexpected(taken.error());
    }
    return {};
  }));
  manifest.export_name = run;
  Status written = WriteBackupFile(run, path, manifest, verify);
  Status cleaned = RemoveOwnLeftovers(uuid, run, network);
  if (cleaned) {
    UnmarkBackupRun(run);
  }
  TRY(written);
  if (!cleaned) {
    Progress(fmt::format("I: the backup's snapshot or copy {} is left (check --fix removes it): {}",
                         run, cleaned.error().message));
  }
  return path;
}

namespace {

// RestoreTenant, with the tenant's lock taken into `lock`.
Result<std::string> RestoreUnderLock(std::optional<TenantLock>& lock, const std::string& file,
                                     const std::string& requested, const std::string& target,
                                     bool trust_config, bool numbers) {
  // Everything about the file is checked first; LXD's import then reads the
  // export straight from it, checked again as it passes.
  Progress("I: verifying " + file);
  std::string export_sum;
  TRY_ASSIGN(auto manifest, backup::ReadArchive(file, "", &export_sum));
  TRY_ASSIGN(auto inside, backup::ExportedNameInArchive(file));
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
  TRY_ASSIGN(auto taken, TenantLock::Acquire({name}));
  lock.emplace(std::move(taken));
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
      TRY(lxd::Delete(stage));
    }
    Progress("I: importing " + name);
    TRY(ImportStreamed(file, export_sum, stage));
    if (!trust_config) {
      TRY(CheckImportedConfig(file, stage));
    }
    DropBackupMark(stage);
    // LXD 5.0's import has no --target: the container lands on the member
    // whose API the client reaches, and moves from there while it is stopped.
    if (!target.empty()) {
      TRY_ASSIGN(auto imported, lxd::FindContainer(stage, network));
      if (!imported || imported->location != target) {
        Progress("I: moving " + name + " to " + target);
        if (auto moved = MoveContainer(stage, target); !moved) {
          return failf("failed to move the container to {}: {}", target,
                       TrimSpace(moved.error().message));
        }
      }
    }
    TRY(lxd::ConfigSet(stage, std::string(kRestoreKey), token));
    TRY(lxd::Rename(stage, name));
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
  TRY(lxd::ConfigUnset(name, std::string(kRestoreKey)));
  return name;
}

}  // namespace

Result<std::string> RestoreTenant(const std::string& file, const std::string& requested,
                                  const std::string& target, bool trust_config, bool numbers) {
  return HoldingLockTakenIn([&](std::optional<TenantLock>& lock) {
    return RestoreUnderLock(lock, file, requested, target, trust_config, numbers);
  });
}

}  // namespace zarn
