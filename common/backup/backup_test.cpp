/*
 * Tests the backup archive from its parts up: the SHA-256 and ustar helpers, the manifest's JSON,
 * then whole archive files. Sample() is the manifest that the manifest and archive tests share,
 * and several expectations depend on its exact values. ArchiveTest writes a small archive into a
 * fresh directory before each of its tests and keeps the bytes in memory, so that a test can
 * damage the file repeatedly from the same start. Refusals are compared by their text, so
 * rewording a message means changing it here too. One test runs the system's shell, tar and
 * sha256sum on the written file.
 */
#include "common/backup/backup.h"

#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/util/file.h"
#include "common/util/process.h"
#include "common/util/sha256.h"
#include "common/util/ustar.h"

namespace zarn::backup {
namespace {

namespace fs = std::filesystem;

TEST(Sha256Test, KnownDigestsAndPieces) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same text cut at another place must give the same digest, since the export is hashed piece
  // by piece.
  Sha256 pieces;
  pieces.Update("a");
  pieces.Update("bc");
  EXPECT_EQ(pieces.HexDigest(), Sha256Hex("abc"));
  // It starts over after a digest.
  pieces.Update("abc");
  EXPECT_EQ(pieces.HexDigest(), Sha256Hex("abc"));
}

TEST(UstarTest, HeadersReadBackWithSmallAndHugeSizes) {
  // The sizes sit around the limit of the header's size field: eleven octal digits reach 8^11 - 1,
  // which is 2^33 - 1. The sizes 2^33 and 5 * 2^40 do not fit in them and must still read back
  // exactly.
  for (uint64_t size : {uint64_t{0}, uint64_t{511}, (uint64_t{1} << 33) - 1, uint64_t{1} << 33,
                        uint64_t{5} << 40}) {
    auto entry = ustar::ParseHeader(ustar::Header("container.tar.gz", size, 0600, 1700000000));
    ASSERT_TRUE(entry) << entry.error().message;
    // ParseHeader answers on two levels: an error for a bad block, and a success without an entry
    // for the end of the archive. Both have to be ruled out before the entry is read.
    ASSERT_TRUE(*entry);
    EXPECT_EQ((*entry)->name, "container.tar.gz");
    EXPECT_EQ((*entry)->size, size);
  }
  std::string block = ustar::Header("m", 1, 0600, 0);
  // Changing one letter of the name shifts the sum of the header's bytes by one, while the stored
  // checksum stays as it was.
  block[0] = 'n';
  EXPECT_EQ(ustar::ParseHeader(block).error().message, "a header's checksum is wrong");
  // A block of zeros is how tar marks its end, so this is a success that holds no entry.
  EXPECT_FALSE(ustar::ParseHeader(std::string(ustar::kBlock, '\0')).value());
  EXPECT_EQ(ustar::ParseHeader("short").error().message, "the archive ends inside a header");
}

Manifest Sample() {
  Manifest m;
  m.version = "0.1.0";
  m.created = "2026-12-16T14:52:43Z";
  m.name = "t1";
  m.host = "pbx.example.net";
  m.address = "10.0.3.100";
  m.running = true;
  m.records.did = "7";
  m.records.domains = {{"t1"}, {"t1.pbx.example.net"}, {"10.0.3.100"}, {"alias.example.org"}};
  // The second dispatcher row and the third rule fill the optional columns and the other rows
  // leave them at their defaults, so a round trip covers both. RefusalsNameWhatIsWrong searches
  // the JSON for some of these values, such as the flags 8 and the match_op 1.
  m.records.attrs = {{"setid", 0, "7"}, {"color", 2, "blue"}};
  m.records.dispatcher = {{"sip:10.0.3.100:5060", 1, "t1 default"},
                          {"sip:10.0.3.100:5080", 2, "t1 fax", 8, "weight=50;socket=udp:10.0.3.1"}};
  m.records.rules = {{"4930123*"},
                     {"4989[0-9]??"},
                     {.match_exp = "^49(30|40)555$",
                      .pr = 5,
                      .match_op = 1,
                      .match_len = 10,
                      .subst_exp = "^49(.*)$",
                      .repl_exp = "0\\1",
                      .attrs = "7"}};
  m.limits = {{"limits.memory", "1GiB"}, {"root.size", "15GiB"}};
  m.site = "disabled";
  m.export_name = "zarn-backup-123456789";
  // The length of ArchiveTest's export, "LXD". WriteArchive puts the real size of the file in its
  // place: the progress test passes this same manifest with a far larger export and reads it back.
  m.export_size = 3;
  return m;
}

TEST(ManifestTest, RoundTrip) {
  const Manifest m = Sample();
  auto back = ParseManifest(ManifestJson(m));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
}

// A manifest of an earlier version has the rules' patterns alone and no
// dispatcher flags or attrs: it reads with the columns `did import` and a
// registration write.
TEST(ManifestTest, AnEarlierVersionsManifestStillReads) {
  auto json = nlohmann::ordered_json::parse(ManifestJson(Sample()));
  // Without "dialplan" the rules can come only from "rules", the list of bare patterns.
  json["records"].erase("dialplan");
  for (auto& row : json["records"]["dispatcher"]) {
    row.erase("flags");
    row.erase("attrs");
  }
  auto back = ParseManifest(json.dump());
  ASSERT_TRUE(back) << back.error().message;
  Manifest expected = Sample();
  for (auto& row : expected.records.dispatcher) {
    row.flags = 0;
    row.attrs = "";
  }
  // The third rule keeps its pattern alone; its priority, match_op, substitution and attrs fall
  // back to the struct's defaults.
  expected.records.rules = {{"4930123*"}, {"4989[0-9]??"}, {"^49(30|40)555$"}};
  EXPECT_EQ(*back, expected);
  // And what this version writes keeps what earlier readers read.
  auto written = nlohmann::ordered_json::parse(ManifestJson(Sample()));
  // The patterns are written twice, in "rules" and inside "dialplan", and have to come in the same
  // order in both.
  EXPECT_EQ(written["records"]["rules"],
            nlohmann::ordered_json::array({"4930123*", "4989[0-9]??", "^49(30|40)555$"}));
}

TEST(ManifestTest, RefusalsNameWhatIsWrong) {
  const std::string good = ManifestJson(Sample());
  // Gives a copy of the good manifest with the first occurrence of `from` replaced. The
  // expectation names a search text that ManifestJson no longer writes, which would otherwise
  // leave a case testing nothing.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case breaks one thing and leaves the rest valid, so the message can come from that edit
  // alone. Changing "match_exp" to 4930124* touches "dialplan" but not "rules", which is how the
  // two come to differ.
  const Case cases[] = {
      {"", "the manifest is not a JSON object"},
      {"[1]", "the manifest is not a JSON object"},
      {with("\"format\": 1", "\"format\": 0"),
       "backup format 0 is not the format 1 this zarn-lxc reads"},
      {with("\"format\": 1", "\"format\": \"1\""),
       "the manifest's \"format\" is not a whole number"},
      {with("\"tool\": \"zarn-lxc\"", "\"tool\": \"other\""),
       "the manifest is not one of zarn-lxc"},
      {with("\"name\": \"t1\"", "\"nom\": \"t1\""), "the manifest has no \"name\""},
      {with("\"running\": true", "\"running\": 1"),
       "the manifest's \"running\" is not true or false"},
      {with("\"site\": \"disabled\"", "\"site\": \"on\""),
       "the manifest's \"site\" is not enabled, disabled or none"},
      {with("\"rules\": [", "\"rules\": [1, "),
       "the manifest's \"rules\" holds a value that is not a text"},
      {with("\"size\": 3", "\"size\": -3"), "the manifest's \"size\" is not a whole number"},
      {with("\"match_exp\": \"4930123*\"", "\"match_exp\": \"4930124*\""),
       "the manifest's \"dialplan\" and \"rules\" differ"},
      {with("\"match_op\": 1", "\"match_op\": \"1\""),
       "the manifest's \"match_op\" is not a whole number"},
      {with("\"flags\": 8", "\"flags\": true"), "the manifest's \"flags\" is not a whole number"},
      {with("\"limits.memory\": \"1GiB\"", "\"limits.memory\": 1"),
       "the manifest's limit \"limits.memory\" is not a text"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseManifest(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message, c.error) << c.text;
  }
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Random digits give every test a directory of its own, so tests running at the same time do
    // not share files.
    dir = fs::temp_directory_path() / ("zarn-backup-test-" + RandomDigits());
    fs::create_directories(dir);
    export_path = (dir / "export").string();
    file = (dir / "t1.tar").string();
    // The export has to exist before WriteArchive, which reads it from this path.
    ASSERT_TRUE(ReplaceFile(export_path, exported, {}));
    ASSERT_TRUE(WriteArchive(file, Sample(), export_path));
    bytes = ReadFile(file).value();
  }
  void TearDown() override { fs::remove_all(dir); }

  // The archive with `edit` applied, written over the file.
  void Rewrite(const std::function<void(std::string&)>& edit) {
    // Starts from the bytes kept by SetUp, not from the file, so edits do not add up from one case
    // to the next.
    std::string changed = bytes;
    edit(changed);
    ASSERT_TRUE(ReplaceFile(file, changed, {}));
  }

  fs::path dir;
  std::string export_path;
  std::string file;
  std::string bytes;
  // Set where it is declared because SetUp already writes it out. Its three bytes agree with
  // Sample's export_size.
  const std::string exported = "LXD";
};

// Writing, verifying and streaming tell how far the export got, piece by
// piece, up to its whole size: what a progress line shows.
TEST_F(ArchiveTest, EachPassOverTheExportTellsHowFarItGot) {
  // 5 * 2^19 + 7 is 2621447 bytes. With pieces of 1 MiB the calls report 1048576, 2097152 and
  // 2621447, hence three of them, the last one short.
  const uint64_t size = (uint64_t{5} << 19) + 7;  // two and a half pieces
  const std::string big = (dir / "big").string();
  const std::string big_file = (dir / "big.tar").string();
  ASSERT_TRUE(ReplaceFile(big, std::string(size, 'x'), {}));
  std::vector<std::pair<uint64_t, uint64_t>> told;
  const Advance advance = [&](uint64_t done, uint64_t total) { told.emplace_back(done, total); };
  std::string sum;
  // The order matters: the first pass creates the archive, the second fills `sum`, and the third
  // needs both. The lambdas capture by reference, so `sum` is read when the pass runs and not when
  // the list is built.
  const std::vector<std::pair<const char*, std::function<Status()>>> passes = {
      {"write", [&] { return WriteArchive(big_file, Sample(), big, advance); }},
      {"read",
       [&]() -> Status {
         TRY(ReadArchive(big_file, "", &sum, advance));
         return {};
       }},
      {"stream",
       [&] {
         return StreamExport(
             big_file, sum, [](std::string_view) -> Status { return {}; }, advance);
       }},
  };
  for (const auto& [pass, run] : passes) {
    // The passes share one vector, so it is emptied for the count to be of this pass alone.
    told.clear();
    auto done = run();
    ASSERT_TRUE(done) << pass << ": " << done.error().message;
    ASSERT_EQ(told.size(), 3u) << pass;
    EXPECT_EQ(told.front(), std::make_pair(uint64_t{1} << 20, size)) << pass;
    EXPECT_EQ(told.back(), std::make_pair(size, size)) << pass;
  }
}

TEST_F(ArchiveTest, WrittenPrivateReadBackAndReadableByTar) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string copy = (dir / "copy").string();
  auto read = ReadArchive(file, copy);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->name, "t1");
  EXPECT_EQ(read->export_size, exported.size());
  EXPECT_EQ(ReadFile(copy).value(), exported);
  // Standard tools read it and check its sums.
  auto listed = RunProcess("/bin/sh",
                           {"-c",
                            "cd \"$0\" && tar -xf t1.tar && tar -tf t1.tar && "
                            "sha256sum --quiet -c SHA256SUMS",
                            dir.string()},
                           Capture::kCombined);
  ASSERT_TRUE(listed.status) << listed.output;
  EXPECT_EQ(listed.output, "manifest.json\ncontainer.tar.gz\nSHA256SUMS\n");
  // Nothing else of the writer is left beside the file.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // A name beginning with "zarn-host" counts as 100, so that such a file cannot make up for a
    // missing one in the total.
    files += entry.path().filename().string().starts_with("zarn-host") ? 100 : 1;
  }
  EXPECT_EQ(files, 6u);  // export, t1.tar, copy and the three extracted members
}

TEST_F(ArchiveTest, DamagedFilesAreRefusedWithOneLine) {
  // Finds where the export's bytes begin. The manifest follows the first header and is padded with
  // zeros to whole blocks, so its first zero byte marks its end. A manifest of 1300 bytes takes
  // (1300 + 511) / 512 = 3 blocks; after it comes the export's header, which puts the export at
  // 512 + 1536 + 512 = 2560.
  const size_t manifest_at = ustar::kBlock;
  const size_t manifest_blocks =
      (bytes.find('\0', manifest_at) - manifest_at + ustar::kBlock - 1) / ustar::kBlock;
  const size_t export_at = manifest_at + manifest_blocks * ustar::kBlock + ustar::kBlock;
  struct Case {
    std::string what;
    std::function<void(std::string&)> edit;
    std::string error;
  };
  // The cuts end the file inside the manifest, inside the export and one block short of its end.
  // The last three edits keep every length, so headers and layout still hold and only a checksum
  // can tell. The "sums changed" edit flips the lowest bit of the last digit of the manifest's
  // sum, turning a 4 into a 5, for example.
  const Case cases[] = {
      {"empty", [](std::string& b) { b.clear(); }, "not a zarn-lxc backup"},
      {"text", [](std::string& b) { b = std::string(4096, 'x'); }, "not a zarn-lxc backup"},
      {"cut in the manifest", [&](std::string& b) { b.resize(manifest_at + 10); },
       "the file is truncated"},
      {"cut in the export", [&](std::string& b) { b.resize(export_at + 1); },
       "the file is truncated"},
      {"cut before the end", [](std::string& b) { b.resize(b.size() - ustar::kBlock); },
       "the file is truncated"},
      {"export changed", [&](std::string& b) { b[export_at] = 'M'; },
       "the checksum of container.tar.gz is wrong: the file is damaged"},
      {"manifest changed", [&](std::string& b) { b.replace(b.find("\"t1\""), 4, "\"t2\""); },
       "the checksum of manifest.json is wrong: the file is damaged"},
      {"sums changed", [](std::string& b) { b[b.find("  manifest.json") - 1] ^= 1; },
       "the checksum of manifest.json is wrong: the file is damaged"},
  };
  for (const auto& c : cases) {
    Rewrite(c.edit);
    // Asks for a copy of the export, because the damage may show only after some or all of it has
    // been written out.
    auto read = ReadArchive(file, (dir / "out").string());
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().message.find('\n'), std::string::npos) << c.what;
    EXPECT_TRUE(read.error().message.starts_with(file + ": ")) << read.error().message;
    EXPECT_NE(read.error().message.find(c.error), std::string::npos)
        << c.what << ": " << read.error().message;
    // A refused file leaves no copy of its export.
    EXPECT_FALSE(fs::exists(dir / "out")) << c.what;
  }
}

// LXD's export as gzip'd tar and as plain tar.
TEST_F(ArchiveTest, ExportedNameFromTheIndex) {
  const std::string index = "name: c1\nbackend: btrfs\n";
  // The index comes second, after a directory entry without data, so the reader has to step over
  // an entry to reach it. Its 24 bytes are padded with 488 zeros to fill a block.
  const std::string tar = ustar::Header("backup/", 0, 0755, 0) +
                          ustar::Header("backup/index.yaml", index.size(), 0644, 0) + index +
                          std::string(ustar::Padding(index.size()), '\0') + ustar::End();
  const std::string plain = (dir / "plain.tar").string();
  ASSERT_TRUE(ReplaceFile(plain, tar, {}));
  EXPECT_EQ(ExportedName(plain).value(), "c1");

  const std::string zipped = (dir / "zipped.tar.gz").string();
  // The same tar goes through zlib, so both forms must give the same name. gzclose writes out what
  // is still buffered and has to come before the file is read.
  gzFile out = gzopen(zipped.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(gzwrite(out, tar.data(), static_cast<unsigned>(tar.size())),
            static_cast<int>(tar.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
  EXPECT_EQ(ExportedName(zipped).value(), "c1");

  const std::string other = (dir / "other").string();
  // An archive with an end but no members is well formed, so the error is about the absent index
  // and not about the format.
  ASSERT_TRUE(ReplaceFile(other, ustar::End(), {}));
  EXPECT_EQ(ExportedName(other).error().message,
            other + ": the container's export has no backup/index.yaml");
}

}  // namespace
}  // namespace zarn::backup
