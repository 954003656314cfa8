/*
 * Writes and reads a tenant's backup, a ustar archive of three members in fixed order: a JSON
 * manifest, the container's export, and the SHA-256 sums of both. The sums come last because the
 * export is hashed while it is copied. Reading only moves forward through one descriptor, so
 * ManifestMember has to come first, and each later header from Next must be followed by its
 * Content. ReadArchive checks everything and yields the export's sum, which StreamExport later
 * compares with what it passes on. The name lookups read the tar inside the export through zlib,
 * up to LXD's index.
 */
#include "common/backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/util/fd.h"
#include "common/util/file.h"
#include "common/util/sha256.h"
#include "common/util/ustar.h"

namespace zarn::backup {
namespace {

using Json = nlohmann::ordered_json;

// The export streams through a buffer of this size, whatever its own size.
constexpr size_t kChunk = size_t{1} << 20;
// A manifest of more is no manifest of ours (a tenant with a million DID
// rules would still fit).
constexpr uint64_t kManifestLimit = uint64_t{64} << 20;
// The sums are two short lines, so this leaves ample room while bounding what SmallContent loads
// into memory.
constexpr uint64_t kSumsLimit = 4096;
// LXD's index of an export is small; a larger one is not LXD's.
constexpr uint64_t kIndexLimit = uint64_t{1} << 20;
constexpr std::string_view kIndexMember = "backup/index.yaml";

// A column of a kind of row as the manifest keeps it, under its key; an
// optional one is missing from files of earlier versions.
template <class Row, class T>
struct Field {
  // The key is part of the file format: it is written to the manifest, looked up on reading and
  // quoted in error messages, so changing one makes existing backups unreadable.
  const char* key;
  // One table of these pointers serves both RowsJson and ReadRows, so a column added to it is
  // written and read alike.
  T Row::*member;
  // Matters on reading only; RowsJson writes every column.
  bool optional = false;
};
template <class Row, class T>
Field(const char*, T Row::*, bool = false) -> Field<Row, T>;

// Each kind of row's columns in the order the manifest writes them.
const auto kAttrFields =
    std::tuple{Field{"name", &AttrRecord::name}, Field{"type", &AttrRecord::type},
               Field{"value", &AttrRecord::value}};
// When "flags" or "attrs" is missing, the field keeps the value a fresh DispatcherRecord has.
const auto kDispatcherFields = std::tuple{Field{"destination", &DispatcherRecord::destination},
                                          Field{"priority", &DispatcherRecord::priority},
                                          Field{"description", &DispatcherRecord::description},
                                          Field{"flags", &DispatcherRecord::flags, true},
                                          Field{"attrs", &DispatcherRecord::attrs, true}};
const auto kRuleFields = std::tuple{Field{"pr", &RuleRecord::pr},
                                    Field{"match_op", &RuleRecord::match_op},
                                    Field{"match_exp", &RuleRecord::match_exp},
                                    Field{"match_len", &RuleRecord::match_len},
                                    Field{"subst_exp", &RuleRecord::subst_exp},
                                    Field{"repl_exp", &RuleRecord::repl_exp},
                                    Field{"attrs", &RuleRecord::attrs}};

// The rows as a list of objects, each column under its key.
template <class Row, class Fields>
Json RowsJson(const std::vector<Row>& rows, const Fields& fields) {
  // Made an array at once, so that no rows give [] and not null, which Array would refuse on
  // reading.
  Json list = Json::array();
  for (const Row& row : rows) {
    Json object = Json::object();
    // The fold runs through the columns from left to right, and ordered_json keeps the order of
    // insertion, so the table fixes the order of keys in the file.
    std::apply([&](const auto&... field) { ((object[field.key] = row.*field.member), ...); },
               fields);
    list.push_back(std::move(object));
  }
  return list;
}

Json RecordsJson(const TenantRecords& records) {
  Json domains = Json::array();
  for (const auto& d : records.domains) {
    domains.push_back(d.domain);
  }
  // "rules" holds the patterns alone, as files of earlier versions do, so
  // that their readers still read this one; "dialplan" the whole rows.
  Json rules = Json::array();
  for (const auto& r : records.rules) {
    rules.push_back(r.match_exp);
  }
  // A braced list whose elements are all pairs starting with a text becomes a JSON object.
  return {{"did", records.did},
          {"domain", domains},
          {"domain_attrs", RowsJson(records.attrs, kAttrFields)},
          {"dispatcher", RowsJson(records.dispatcher, kDispatcherFields)},
          {"rules", rules},
          {"dialplan", RowsJson(records.rules, kRuleFields)}};
}

// A key that files of earlier versions lack: absent keeps `out` as it is.
template <class T>
Status GetOptional(const Json& object, const char* key, T& out);

// Reading: a missing or mistyped key is an error naming it.
template <class T>
Status Get(const Json& object, const char* key, T& out) {
  // The type of `out` selects the check at compile time. bool has to be tested before the unsigned
  // branch, because std::is_unsigned_v<bool> is true. The parser stores 5 as unsigned and -5 as
  // signed, so an unsigned field refuses -5, while a signed one takes both; 5.0 is refused by
  // either. `out` is assigned only once the check has passed.
  auto it = object.find(key);
  if (it == object.end()) {
    return failf("the manifest has no \"{}\"", key);
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) {
      return failf("the manifest's \"{}\" is not a text", key);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) {
      return failf("the manifest's \"{}\" is not true or false", key);
    }
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned()) {
      return failf("the manifest's \"{}\" is not a whole number", key);
    }
  } else {
    if (!it->is_number_integer()) {
      return failf("the manifest's \"{}\" is not a whole number", key);
    }
  }
  out = it->get<T>();
  return {};
}

template <class T>
Status GetOptional(const Json& object, const char* key, T& out) {
  // Only absence is forgiven: a key that is present with null or another wrong type still fails in
  // Get.
  if (!object.contains(key)) {
    return {};
  }
  return Get(object, key, out);
}

Status Object(const Json& value, const char* key) {
  if (!value.is_object()) {
    return failf("the manifest's \"{}\" is not an object", key);
  }
  return {};
}

// Unlike Object, this takes the enclosing object and looks the key up itself; a missing key and a
// value of another type give the same error.
Status Array(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) {
    return failf("the manifest's \"{}\" is not a list", key);
  }
  return {};
}

// Each text of the list under `key`, in order.
Status ReadTexts(const Json& json, const char* key,
                 const std::function<void(std::string text)>& add) {
  // The key has to exist: operator[] on a const object is undefined for a missing one.
  // ParseRecords therefore calls Array for a key before it reads the list.
  for (const auto& text : json[key]) {
    if (!text.is_string()) {
      return failf("the manifest's \"{}\" holds a value that is not a text", key);
    }
    add(text.get<std::string>());
  }
  return {};
}

// Each object of the list under `key` as a row, its columns read in order.
template <class Row, class Fields>
Status ReadRows(const Json& json, const char* key, const Fields& fields, std::vector<Row>& rows) {
  for (const auto& object : json[key]) {
    TRY(Object(object, key));
    Row row;
    Status read;
    // Reads one column and says whether to go on. The && fold below stops at the first false, so
    // `read` still holds the error of the column that failed.
    auto next = [&](const auto& field) {
      read = field.optional ? GetOptional(object, field.key, row.*field.member)
                            : Get(object, field.key, row.*field.member);
      return read.has_value();
    };
    std::apply([&](const auto&... field) { (next(field) && ...); }, fields);
    TRY(read);
    // A row is added only when all its columns were read; rows before a bad one stay in the
    // vector, and the caller gets the error.
    rows.push_back(std::move(row));
  }
  return {};
}

Result<TenantRecords> ParseRecords(const Json& json) {
  TRY(Object(json, "records"));
  TenantRecords records;
  TRY(Get(json, "did", records.did));
  // "dialplan" is not in this list because files of earlier versions lack it; it is checked
  // further down, where it is present.
  for (const char* key : {"domain", "domain_attrs", "dispatcher", "rules"}) {
    TRY(Array(json, key));
  }
  TRY(ReadTexts(json, "domain",
                [&](std::string domain) { records.domains.push_back({std::move(domain)}); }));
  TRY(ReadRows(json, "domain_attrs", kAttrFields, records.attrs));
  TRY(ReadRows(json, "dispatcher", kDispatcherFields, records.dispatcher));
  // A file of an earlier version: each rule in the shape `did import`
  // writes.
  TRY(ReadTexts(json, "rules", [&](std::string pattern) {
    records.rules.push_back({.match_exp = std::move(pattern)});
  }));
  if (json.contains("dialplan")) {
    TRY(Array(json, "dialplan"));
    std::vector<RuleRecord> rows;
    TRY(ReadRows(json, "dialplan", kRuleFields, rows));
    // The two say the same thing of each pattern, or the file is not one
    // this tool wrote.
    if (rows.size() != records.rules.size()) {
      return fail("the manifest's \"dialplan\" and \"rules\" differ");
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].match_exp != records.rules[i].match_exp) {
        return fail("the manifest's \"dialplan\" and \"rules\" differ");
      }
    }
    // The full rows take the place of those made from the bare patterns, which had nothing but
    // match_exp filled in.
    records.rules = std::move(rows);
  }
  return records;
}

// Reads exactly `size` bytes, or fewer at the end of the file.
Result<size_t> ReadUpTo(int fd, char* data, size_t size, const std::string& path) {
  // read may return less than was asked for, so the loop goes on until the buffer is full. A count
  // below `size` thus means the end of the file, and callers take it as truncation.
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      // A signal interrupted the call before it read anything; it is simply repeated.
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) {
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

// A reader of one archive file whose errors all name it.
class ArchiveReader {
 public:
  ArchiveReader(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  Error Bad(std::string_view what) const { return Error{fmt::format("{}: {}", path_, what)}; }
  Error Truncated() const { return Bad("the file is truncated"); }
  // Only lent: the reader still owns the descriptor and closes it.
  int fd() const { return fd_.get(); }

  // The next member's header; nullopt at the archive's end.
  Result<std::optional<ustar::Entry>> Next() {
    std::string block(ustar::kBlock, '\0');
    TRY_ASSIGN(size_t got, ReadUpTo(fd_.get(), block.data(), block.size(), path_));
    // The end of the file is not an end of the archive: even zero bytes here mean truncation,
    // since a complete archive closes with zero blocks.
    if (got < block.size()) {
      return std::unexpected(Truncated());
    }
    auto entry = ustar::ParseHeader(block);
    if (!entry) {
      return std::unexpected(Bad(entry.error().message));
    }
    return *entry;
  }

  // A member's content, streamed to `sink` in pieces, then its padding.
  template <class Sink>
  Status Content(uint64_t size, Sink&& sink) {
    // A small member gets a buffer of its own size, a large one a buffer of kChunk that is filled
    // again and again. For size 0 the loop is skipped.
    std::string buffer(static_cast<size_t>(std::min<uint64_t>(size, kChunk)), '\0');
    uint64_t left = size;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      TRY_ASSIGN(size_t got, ReadUpTo(fd_.get(), buffer.data(), want, path_));
      if (got < want) {
        return std::unexpected(Truncated());
      }
      // An error from the sink ends the reading in the middle of the member, so the reader cannot
      // go on to another header after it.
      TRY(sink(std::string_view(buffer.data(), got)));
      left -= got;
    }
    std::array<char, ustar::kBlock> padding{};
    // Members fill whole blocks of 512 bytes: 1000 bytes of content are followed by 24 bytes of
    // padding, 1024 by none. Left unread, the padding would be taken for the start of the next
    // header.
    const auto pad = static_cast<size_t>(ustar::Padding(size));
    TRY_ASSIGN(size_t got, ReadUpTo(fd_.get(), padding.data(), pad, path_));
    if (got < pad) {
      return std::unexpected(Truncated());
    }
    return {};
  }

  // The archive ends with two zero blocks; Next has read the first.
  Status SecondEndBlock() {
    // A file cut off right after its first zero block is caught here.
    std::string block(ustar::kBlock, '\0');
    TRY_ASSIGN(size_t got, ReadUpTo(fd_.get(), block.data(), block.size(), path_));
    if (got < block.size()) {
      return std::unexpected(Truncated());
    }
    return {};
  }

  // Holds the whole member in memory, so callers compare the size from the header with a limit
  // before they call it.
  Result<std::string> SmallContent(uint64_t size) {
    std::string text;
    TRY(Content(size, [&](std::string_view piece) -> Status {
      text += piece;
      return {};
    }));
    return text;
  }

  // The manifest member, first in the file: what makes it a backup.
  Result<std::pair<Manifest, std::string>> ManifestMember() {
    // A read error, a bad header, an empty archive, another member name and an oversized manifest
    // all get the same answer, since each means that the file does not start as a backup does. The
    // order of the tests matters: `first` must hold a value, and then an entry, before the entry
    // is looked at.
    auto first = Next();
    if (!first || !*first || (*first)->name != kManifestMember || (*first)->size > kManifestLimit) {
      return std::unexpected(Bad("not a zarn-lxc backup (no manifest.json at its start)"));
    }
    TRY_ASSIGN(std::string text, SmallContent((*first)->size));
    auto manifest = ParseManifest(text);
    if (!manifest) {
      return std::unexpected(Bad(manifest.error().message));
    }
    // The text is returned along with the parsed manifest because the checksum covers the bytes as
    // stored, and writing the parsed form again need not give the same bytes.
    return std::pair{std::move(*manifest), std::move(text)};
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

Result<ArchiveReader> OpenArchive(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(PathError("open", path, errno));
  }
  return ArchiveReader(path, std::move(fd));
}

// The instance name in an export read through `in` (ExportedName).
Result<std::string> ExportedNameOf(std::unique_ptr<gzFile_s, decltype(&gzclose)> in,
                                   const std::string& export_path);

// Counts the export's bytes as they pass and tells `advance`.
class Passed {
 public:
  // Keeps a reference to the callback, which has to outlive this object.
  Passed(const Advance& advance, uint64_t total) : advance_(advance), total_(total) {}
  void Add(size_t bytes) {
    done_ += bytes;
    // An empty callback means that nobody wants progress; the bytes are counted all the same.
    if (advance_) {
      advance_(done_, total_);
    }
  }

 private:
  const Advance& advance_;
  uint64_t total_;
  uint64_t done_ = 0;
};

// The layout is the one sha256sum prints: the sum, two spaces, the name. Writer and reader both
// build the text here, so ReadArchive can compare it as a whole and need not parse it.
std::string SumsText(const std::string& manifest_sum, const std::string& export_sum) {
  return fmt::format("{}  {}\n{}  {}\n", manifest_sum, kManifestMember, export_sum, kExportMember);
}

}  // namespace

std::string ManifestJson(const Manifest& m) {
  // Explicitly an object: a tenant without limits gives {}, whereas an untouched Json would be
  // null, which ParseManifest refuses.
  Json limits = Json::object();
  for (const auto& [key, value] : m.limits) {
    limits[key] = value;
  }
  Json json = {{"format", m.format},
               {"tool", "zarn-lxc"},
               {"version", m.version},
               {"created", m.created},
               {"name", m.name},
               {"host", m.host},
               {"address", m.address},
               {"running", m.running},
               {"records", RecordsJson(m.records)},
               {"limits", limits},
               {"site", m.site},
               {"export", {{"name", m.export_name}, {"size", m.export_size}}}};
  // By default dump throws on text that is not valid UTF-8; with `replace` it writes U+FFFD for
  // the bad bytes.
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// The checks run in order and the first failure is returned. Keys it does not look for are passed
// over, so a manifest may carry additional ones.
Result<Manifest> ParseManifest(std::string_view text) {
  // With exceptions turned off, a syntax error gives a discarded value, which the next test
  // catches together with valid JSON that is no object.
  Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    return fail("the manifest is not a JSON object");
  }
  Manifest m;
  TRY(Get(json, "format", m.format));
  if (m.format != kFormat) {
    // Nothing else of another format is read: its keys may mean other things.
    return failf("backup format {} is not the format {} this zarn-lxc reads", m.format, kFormat);
  }
  std::string tool;
  TRY(Get(json, "tool", tool));
  if (tool != "zarn-lxc") {
    return fail("the manifest is not one of zarn-lxc");
  }
  TRY(Get(json, "version", m.version));
  TRY(Get(json, "created", m.created));
  TRY(Get(json, "name", m.name));
  TRY(Get(json, "host", m.host));
  TRY(Get(json, "address", m.address));
  TRY(Get(json, "running", m.running));
  TRY(Get(json, "site", m.site));
  // These three words are the only ones let through, so code that uses m.site has no fourth case
  // to handle.
  if (m.site != "enabled" && m.site != "disabled" && m.site != "none") {
    return fail("the manifest's \"site\" is not enabled, disabled or none");
  }
  auto records = json.find("records");
  if (records == json.end()) {
    return fail("the manifest has no \"records\"");
  }
  TRY_ASSIGN(m.records, ParseRecords(*records));
  auto limits = json.find("limits");
  if (limits == json.end() || !limits->is_object()) {
    return fail("the manifest's \"limits\" is not an object");
  }
  for (const auto& [key, value] : limits->items()) {
    if (!value.is_string()) {
      return failf("the manifest's limit \"{}\" is not a text", key);
    }
    m.limits[key] = value.get<std::string>();
  }
  auto exported = json.find("export");
  if (exported == json.end()) {
    return fail("the manifest has no \"export\"");
  }
  TRY(Object(*exported, "export"));
  TRY(Get(*exported, "name", m.export_name));
  TRY(Get(*exported, "size", m.export_size));
  return m;
}

Status WriteArchive(const std::string& path, Manifest manifest, const std::string& export_path,
                    const Advance& advance) {
  UniqueFd in(::open(export_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    return std::unexpected(PathError("open", export_path, errno));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return std::unexpected(PathError("stat", export_path, errno));
  }
  // The size goes into the manifest and into the tar header, both written before the export, so it
  // has to be known first. It is taken from the open descriptor, that is, from the very file
  // copied below, and replaces whatever the caller had set; `manifest` is a copy, so the caller's
  // own stays as it was.
  manifest.export_size = static_cast<uint64_t>(st.st_size);
  const std::string text = ManifestJson(manifest);
  const int64_t now = ::time(nullptr);

  // Commit is the last step of this function: an error on the way returns with the file
  // uncommitted.
  TRY_ASSIGN(auto out, AtomicFile::Create(path, {.mode = 0600, .follow_links = false}));
  TRY(out.Write(ustar::Header(kManifestMember, text.size(), 0600, now)));
  TRY(out.Write(text));
  TRY(out.Write(std::string(ustar::Padding(text.size()), '\0')));

  TRY(out.Write(ustar::Header(kExportMember, manifest.export_size, 0600, now)));
  Sha256 hash;
  std::string buffer(kChunk, '\0');
  uint64_t copied = 0;
  Passed passed(advance, manifest.export_size);
  // Reads to the end of the file and not just up to the size noted, so that an export that grew is
  // noticed as well as one that shrank.
  for (;;) {
    TRY_ASSIGN(size_t got, ReadUpTo(in.get(), buffer.data(), buffer.size(), export_path));
    if (got == 0) {
      break;
    }
    std::string_view piece(buffer.data(), got);
    hash.Update(piece);
    TRY(out.Write(piece));
    copied += got;
    passed.Add(got);
  }
  // The header already promises export_size bytes. With 1000 promised and 900 copied, a reader
  // would take the next 100 bytes of the archive for export content.
  if (copied != manifest.export_size) {
    return failf("{} changed while it was copied", export_path);
  }
  TRY(out.Write(std::string(ustar::Padding(copied), '\0')));

  // The manifest's sum is taken over the exact text written above, the export's over the pieces as
  // they were copied.
  const std::string sums = SumsText(Sha256Hex(text), hash.HexDigest());
  TRY(out.Write(ustar::Header(kSumsMember, sums.size(), 0600, now)));
  TRY(out.Write(sums));
  TRY(out.Write(std::string(ustar::Padding(sums.size()), '\0')));
  TRY(out.Write(ustar::End()));
  return out.Commit();
}

// Stops after the first member, so it is quick however large the export is; the checksums at the
// end of the file are not compared.
Result<Manifest> ReadManifest(const std::string& path) {
  TRY_ASSIGN(auto reader, OpenArchive(path));
  TRY_ASSIGN(auto manifest, reader.ManifestMember());
  return std::move(manifest.first);
}

Result<Manifest> ReadArchive(const std::string& path, const std::string& export_out,
                             std::string* export_sum_out, const Advance& advance) {
  TRY_ASSIGN(auto reader, OpenArchive(path));
  TRY_ASSIGN(auto member, reader.ManifestMember());
  auto& [manifest, text] = member;

  TRY_ASSIGN(auto second, reader.Next());
  if (!second || second->name != kExportMember) {
    return std::unexpected(reader.Bad("the container's export does not follow the manifest"));
  }
  // The tar header and the manifest state the size independently; they are compared before a byte
  // of the export is read or an output file is created.
  if (second->size != manifest.export_size) {
    return std::unexpected(reader.Bad(fmt::format("the export has {} bytes, the manifest says {}",
                                                  second->size, manifest.export_size)));
  }
  // Stays empty when `export_out` is empty: the archive is then read and checked in full, but
  // nothing is written.
  std::optional<AtomicFile> out;
  if (!export_out.empty()) {
    TRY_ASSIGN(auto file, AtomicFile::Create(export_out, {.mode = 0600, .follow_links = false}));
    out.emplace(std::move(file));
  }
  Sha256 hash;
  Passed passed(advance, second->size);
  TRY(reader.Content(second->size, [&](std::string_view piece) -> Status {
    hash.Update(piece);
    passed.Add(piece.size());
    return out ? out->Write(piece) : Status{};
  }));
  const std::string export_sum = hash.HexDigest();

  TRY_ASSIGN(auto third, reader.Next());
  // The size is tested here because SmallContent loads whatever size it is given.
  if (!third || third->name != kSumsMember || third->size > kSumsLimit) {
    return std::unexpected(reader.Bad("the checksums do not follow the export"));
  }
  TRY_ASSIGN(std::string sums, reader.SmallContent(third->size));
  const std::string expected = SumsText(Sha256Hex(text), export_sum);
  if (sums != expected) {
    // The first line of `expected`, newline included, belongs to the manifest. If the stored sums
    // start with it, the manifest matches and the export is named as damaged; otherwise the
    // manifest is named.
    const bool manifest_ok = sums.starts_with(expected.substr(0, expected.find('\n') + 1));
    return std::unexpected(
        reader.Bad(fmt::format("the checksum of {} is wrong: the file is damaged",
                               manifest_ok ? kExportMember : kManifestMember)));
  }
  TRY_ASSIGN(auto end, reader.Next());
  if (end) {
    return std::unexpected(reader.Bad("a member follows the checksums"));
  }
  TRY(reader.SecondEndBlock());
  if (out) {
    // The export is committed only after the sums matched and both end blocks were read, so a
    // damaged archive does not produce one.
    TRY(out->Commit());
  }
  // Set on success only; a null pointer means the caller does not need the sum.
  if (export_sum_out) {
    *export_sum_out = export_sum;
  }
  // `manifest` is a structured binding, which return does not move from by itself; without
  // std::move the records would be copied.
  return std::move(manifest);
}

Status StreamExport(const std::string& path, const std::string& export_sum,
                    const std::function<Status(std::string_view)>& sink, const Advance& advance) {
  TRY_ASSIGN(auto reader, OpenArchive(path));
  // The manifest itself is not needed here, but reading it brings the descriptor to the header of
  // the export.
  TRY(reader.ManifestMember());
  TRY_ASSIGN(auto member, reader.Next());
  if (!member || member->name != kExportMember) {
    return std::unexpected(reader.Bad("the container's export does not follow the manifest"));
  }
  Sha256 hash;
  Passed passed(advance, member->size);
  TRY(reader.Content(member->size, [&](std::string_view piece) -> Status {
    hash.Update(piece);
    // Progress is reported after the sink has taken the piece, so it counts only what was
    // delivered.
    TRY(sink(piece));
    passed.Add(piece.size());
    return {};
  }));
  // The sum is complete only after the last piece, when the sink already has all the data. The
  // caller must not treat that data as good until this function has returned success.
  if (hash.HexDigest() != export_sum) {
    return std::unexpected(
        reader.Bad(fmt::format("{} changed since it was verified", kExportMember)));
  }
  return {};
}

Result<std::string> ExportedNameInArchive(const std::string& path) {
  TRY_ASSIGN(auto reader, OpenArchive(path));
  TRY(reader.ManifestMember());
  TRY_ASSIGN(auto member, reader.Next());
  if (!member || member->name != kExportMember) {
    return std::unexpected(reader.Bad("the container's export does not follow the manifest"));
  }
  // The reader stands at the export's first byte: zlib reads on from there.
  UniqueFd fd(::fcntl(reader.fd(), F_DUPFD_CLOEXEC, 0));
  // The duplicate is needed because gzclose closes the descriptor it was given, while the reader
  // closes its own. Both share one file offset, and zlib reads ahead, so the reader cannot be used
  // for another member afterwards.
  if (!fd) {
    return std::unexpected(PathError("dup", path, errno));
  }
  // gzdopen takes the descriptor over only when it succeeds; on failure `fd` still owns it and
  // closes it on return.
  gzFile in = gzdopen(fd.get(), "rb");
  if (in == nullptr) {
    return std::unexpected(PathError("open", path, errno));
  }
  (void)fd.release();  // gzclose closes it
  return ExportedNameOf(std::unique_ptr<gzFile_s, decltype(&gzclose)>(in, &gzclose),
                        path + " (" + std::string(kExportMember) + ")");
}

Result<std::string> ExportedName(const std::string& export_path) {
  std::unique_ptr<gzFile_s, decltype(&gzclose)> in(gzopen(export_path.c_str(), "rb"), &gzclose);
  if (!in) {
    return std::unexpected(PathError("open", export_path, errno));
  }
  return ExportedNameOf(std::move(in), export_path);
}

namespace {

// Walks the export's own tar from member to member until it meets the index, then takes the name
// from there. Whatever follows the index is not read, which spares decompressing the rest of a
// large export.
Result<std::string> ExportedNameOf(std::unique_ptr<gzFile_s, decltype(&gzclose)> in,
                                   const std::string& export_path) {
  auto bad = [&](std::string_view what) {
    return failf("{}: the container's export {}", export_path, what);
  };
  // gzread passes a file that is not compressed through unchanged.
  auto read = [&](char* data, size_t size) -> bool {
    size_t done = 0;
    while (done < size) {
      // gzread takes an unsigned length and returns an int, so large requests are split into
      // pieces of at most kChunk. Zero (the end) and a negative value (an error) both end the read
      // as a failure.
      int n = gzread(in.get(), data + done,
                     static_cast<unsigned>(std::min<size_t>(size - done, kChunk)));
      if (n <= 0) {
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  };
  std::string block(ustar::kBlock, '\0');
  std::string skip(kChunk, '\0');
  for (;;) {
    // Data that stops at a header is treated like the end block below: the index was not found.
    if (!read(block.data(), block.size())) {
      return bad("has no backup/index.yaml");
    }
    auto entry = ustar::ParseHeader(block);
    if (!entry) {
      return bad("is not an LXD export: " + entry.error().message);
    }
    if (!*entry) {
      return bad("has no backup/index.yaml");
    }
    // The space a member takes up in the tar, in whole blocks: 1000 bytes of content occupy 1024.
    const uint64_t stored = (*entry)->size + ustar::Padding((*entry)->size);
    // tar writes the name with a leading "./" when the members were given relative to the current
    // directory, so both forms are accepted.
    if ((*entry)->name == kIndexMember || (*entry)->name == "./" + std::string(kIndexMember)) {
      // Tested before the allocation below, which takes its size straight from the header.
      if ((*entry)->size > kIndexLimit) {
        return bad("has an index too large to be LXD's");
      }
      std::string index(static_cast<size_t>((*entry)->size), '\0');
      if (!read(index.data(), index.size())) {
        return bad("is truncated");
      }
      size_t at = 0;
      while (at < index.size()) {
        size_t end = index.find('\n', at);
        // A line runs up to its newline, or to the end of the text if the last one has none.
        std::string_view line(index.data() + at,
                              (end == std::string::npos ? index.size() : end) - at);
        // The match has to be at the very start of a line, so an indented "name: " that belongs to
        // a nested entry is passed over.
        if (line.starts_with("name: ")) {
          std::string name(line.substr(6));
          // Trailing spaces and a carriage return are not part of the name: "name: web01 \r" gives
          // "web01".
          while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) {
            name.pop_back();
          }
          return name;
        }
        if (end == std::string::npos) {
          break;
        }
        at = end + 1;
      }
      return bad("names no instance in backup/index.yaml");
    }
    // The member is passed over by reading it, as compressed data offers no position to jump to.
    // With pieces of at most 1 MiB, a member of 2.5 MiB takes three reads, and the next header
    // follows directly.
    for (uint64_t left = stored; left > 0;) {
      const auto want = static_cast<size_t>(std::min<uint64_t>(left, skip.size()));
      if (!read(skip.data(), want)) {
        return bad("is truncated");
      }
      left -= want;
    }
  }
}

}  // namespace

}  // namespace zarn::backup
