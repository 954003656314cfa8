// The POSIX ustar archive layout, as much of it as a writer of regular files
// and its reader need: 512-byte headers, contents padded to whole blocks,
// two zero blocks at the end. The reader takes what GNU tar and other tools
// write for regular files, and refuses what it cannot vouch for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/util/result.h"

namespace zarn::ustar {

inline constexpr size_t kBlock = 512;

// The header of a regular file. Names have at most 100 bytes. A size of
// 8 GiB or more is written in the base-256 form GNU tar reads.
std::string Header(std::string_view name, uint64_t size, unsigned mode, int64_t mtime);

// The zero bytes that bring a member of `size` bytes to whole blocks.
inline uint64_t Padding(uint64_t size) {
  return (kBlock - size % kBlock) % kBlock;
}

// The end of an archive: two zero blocks.
std::string End();

struct Entry {
  std::string name;
  uint64_t size = 0;
  char type = '0';  // '0' (or NUL): a regular file
};

// Reads one header block (kBlock bytes). nullopt: a zero block, the end.
// An error when the block's checksum, magic, size or name is not what a
// ustar header holds.
Result<std::optional<Entry>> ParseHeader(std::string_view block);

}  // namespace zarn::ustar
