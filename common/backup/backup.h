// A tenant in one file: a ustar archive of three members, in this order:
//   manifest.json     what the tool knows of the tenant (Manifest below)
//   container.tar.gz  LXD's export of the container, byte for byte
//   SHA256SUMS        the SHA-256 of the two, in sha256sum's format
// The manifest comes first so that a reader learns what the file holds
// before it streams the export; the sums come last so that the writer hashes
// the export while it copies it. An operator can check a file by hand with
// "tar -xf FILE && sha256sum -c SHA256SUMS".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/kamalioFunc.h"
#include "common/util/result.h"

namespace zarn::backup {

// The format this tool writes and the only one it reads.
inline constexpr int kFormat = 1;
inline constexpr std::string_view kManifestMember = "manifest.json";
inline constexpr std::string_view kExportMember = "container.tar.gz";
inline constexpr std::string_view kSumsMember = "SHA256SUMS";
// Where a backup goes when no file is named, and what `backups` lists.
inline constexpr std::string_view kBackupDirectory = "/var/lib/zarn-lxc/backups";
inline constexpr std::string_view kBackupSuffix = ".tar";

struct Manifest {
  int format = kFormat;
  std::string version;  // the tool's
  std::string created;  // UTC, "2026-12-16T14:52:43Z"
  std::string name;
  std::string host;     // the FQDN of the host it was taken on
  std::string address;  // the container's IPv4 address then
  bool running = false;
  TenantRecords records;
  std::map<std::string, std::string> limits;  // LXD's keys; the root disk as "root.size"
  std::string site;                           // enabled, disabled or none
  // The instance name inside LXD's export (its backup/index.yaml): a running
  // tenant is exported from a copy of a snapshot, under that copy's name.
  std::string export_name;
  uint64_t export_size = 0;
  bool operator==(const Manifest&) const = default;
};

std::string ManifestJson(const Manifest& manifest);
// Reads a manifest of any format version; the caller judges the version.
Result<Manifest> ParseManifest(std::string_view text);

// How far the export has streamed past: `done` of its `total` bytes, told
// after each piece; the last call has done == total.
using Advance = std::function<void(uint64_t done, uint64_t total)>;

// Writes the archive at `path` (mode 0600, through a temporary file beside
// it that is renamed into place) from the manifest and the export file,
// which is streamed: memory use does not grow with the export.
Status WriteArchive(const std::string& path, Manifest manifest, const std::string& export_path,
                    const Advance& advance = {});

// Reads and verifies the archive at `path`: its layout, the format version,
// both checksums and that the export's size matches the manifest. With
// `export_out` non-empty, the export is copied there as it streams past;
// with `export_sum`, the export's SHA-256 (hex) is stored there.
// Every failure is one line that names the file and what is wrong with it.
Result<Manifest> ReadArchive(const std::string& path, const std::string& export_out = "",
                             std::string* export_sum = nullptr, const Advance& advance = {});

// The export inside the archive at `path`, given to `sink` piece by piece
// as it is read (memory use does not grow with it); fails once it has all
// passed when its SHA-256 is not `export_sum`, which ReadArchive gave: the
// file changed since it was verified. The archive's layout is read as
// ReadArchive reads it; the members after the export are not.
Status StreamExport(const std::string& path, const std::string& export_sum,
                    const std::function<Status(std::string_view)>& sink,
                    const Advance& advance = {});

// ExportedName of the export inside the archive at `path`, read in place.
Result<std::string> ExportedNameInArchive(const std::string& path);

// Reads the manifest alone (listing backups); checks nothing else.
Result<Manifest> ReadManifest(const std::string& path);

// The instance name in LXD's export file (backup/index.yaml's "name:"),
// compressed with gzip or not compressed.
Result<std::string> ExportedName(const std::string& export_path);

}  // namespace zarn::backup
