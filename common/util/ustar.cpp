/*
 * Converts between file metadata and single 512-byte header blocks, purely in memory. Header fills
 * a zeroed block field by field and computes the checksum last, because the sum covers the other
 * fields. ParseHeader checks length, zero block, checksum and magic in that order before it takes
 * size, name and type. Both directions share the offsets and Checksum, so a change to either
 * affects writing and reading alike.
 */
#include "common/util/ustar.h"

#include <algorithm>

#include <fmt/format.h>

namespace zarn::ustar {
namespace {

// Field offsets and widths of the ustar header.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100;
constexpr size_t kUid = 108;
constexpr size_t kGid = 116;
constexpr size_t kSize = 124, kSizeLen = 12;
constexpr size_t kMtime = 136;
constexpr size_t kChecksum = 148, kChecksumLen = 8;
constexpr size_t kType = 156;
constexpr size_t kMagic = 257;
constexpr size_t kPrefix = 345, kPrefixLen = 155;
constexpr std::string_view kUstarMagic{
    "ustar\0"
    "00",
    8};
constexpr uint64_t kOctalSizeLimit = uint64_t{1} << 33;  // 11 octal digits

// Writes width - 1 zero-padded digits and leaves the last byte as the block's own NUL: 0644 in
// width 8 becomes "0000644". The value must fit, since the format width is only a minimum.
void PutOctal(std::string& block, size_t offset, size_t width, uint64_t value) {
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::copy(digits.begin(), digits.end(), block.begin() + static_cast<ptrdiff_t>(offset));
}

uint64_t Checksum(std::string_view block) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The checksum field counts as blanks, so the sum is the same before and after the field is
    // filled in.
    const bool in_field = i >= kChecksum && i < kChecksum + kChecksumLen;
    sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
  }
  return sum;
}

std::optional<uint64_t> Number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    // Base-256, big-endian, the first byte's top bit the marker.
    uint64_t value = static_cast<unsigned char>(field[0]) & 0x7f;
    for (size_t i = 1; i < field.size(); ++i) {
      // Below 2^55, a shift by 8 bits keeps the result under 2^63, so no high bits are lost.
      if (value >> 55 != 0) {
        return std::nullopt;
      }
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') {
    ++i;
  }
  uint64_t value = 0;
  bool digits = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value >> 60 != 0) {
      return std::nullopt;
    }
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    digits = true;
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') {
      return std::nullopt;
    }
  }
  // A field of only blanks or NULs is an error, not zero.
  if (!digits) {
    return std::nullopt;
  }
  return value;
}

std::string_view CString(std::string_view field) {
  // A name that fills its field has no NUL; find then gives npos and the whole field is taken.
  return field.substr(0, std::min(field.find('\0'), field.size()));
}

}  // namespace

std::string Header(std::string_view name, uint64_t size, unsigned mode, int64_t mtime) {
  std::string block(kBlock, '\0');
  std::copy_n(name.begin(), std::min(name.size(), kNameLen), block.begin());
  PutOctal(block, kMode, 8, mode & 07777U);
  PutOctal(block, kUid, 8, 0);
  PutOctal(block, kGid, 8, 0);
  if (size < kOctalSizeLimit) {
    PutOctal(block, kSize, kSizeLen, size);
  } else {
    block[kSize] = static_cast<char>(0x80);
    // The low byte goes last, at offset 135, and the high one at 128. For 8 GiB, byte 131 is 2 and
    // the rest after the marker are 0.
    for (size_t i = 0; i < 8; ++i) {
      block[kSize + kSizeLen - 1 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
  }
  // A negative time becomes 0; cast to unsigned it would need far more than 11 digits.
  PutOctal(block, kMtime, 12, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  block[kType] = '0';
  std::copy(kUstarMagic.begin(), kUstarMagic.end(), block.begin() + kMagic);
  // The checksum field: six octal digits, NUL, blank.
  std::string sum = fmt::format("{:06o}", Checksum(block));
  // Six digits always suffice: 512 * 255 = 130560 is below 8^6 = 262144.
  std::copy(sum.begin(), sum.end(), block.begin() + kChecksum);
  block[kChecksum + 6] = '\0';
  block[kChecksum + 7] = ' ';
  return block;
}

std::string End() {
  return std::string(2 * kBlock, '\0');
}

Result<std::optional<Entry>> ParseHeader(std::string_view block) {
  if (block.size() != kBlock) {
    return fail("the archive ends inside a header");
  }
  // This must precede the checksum test, which a zero block fails for want of digits.
  if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) {
    return std::nullopt;
  }
  auto recorded = Number(block.substr(kChecksum, kChecksumLen));
  if (!recorded || *recorded != Checksum(block)) {
    return fail("a header's checksum is wrong");
  }
  // Only five bytes are compared, so the differing bytes GNU tar writes after them are accepted.
  if (block.substr(kMagic, 5) != "ustar") {
    return fail("a header is not a ustar header");
  }
  auto size = Number(block.substr(kSize, kSizeLen));
  if (!size) {
    return fail("a header's size is not a number");
  }
  Entry entry;
  const std::string_view prefix = CString(block.substr(kPrefix, kPrefixLen));
  const std::string_view name = CString(block.substr(kName, kNameLen));
  entry.name = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
  entry.size = *size;
  entry.type = block[kType] == '\0' ? '0' : block[kType];
  return entry;
}

}  // namespace zarn::ustar
