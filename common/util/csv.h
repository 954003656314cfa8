// A streaming reader of comma-separated values with the rules, positions and
// error texts operators know from Go tools (encoding/csv): quoted fields with
// doubled quotes, commas and line breaks inside, CRLF read as LF, empty lines
// skipped, an optional trim of leading white space, and a field count fixed
// by the first record. General-purpose C++ CSV libraries report other errors
// at other positions, so the reader is our own.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/result.h"
#include "common/util/text.h"

namespace zarn::csv {

// Where the bytes come from. Read returns the number of bytes placed in
// `buffer` (0 at the end of the input) or the read's error.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// An open file descriptor; `name` goes into read errors ("read NAME: ...").
// The descriptor stays owned by the caller.
class FdSource final : public Source {
 public:
  FdSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  int fd_;
  std::string name_;
};

// A text held in memory.
class StringSource final : public Source {
 public:
  explicit StringSource(std::string_view text) : text_(text) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string_view text_;
};

struct Options {
  // Ignore white space (Unicode White_Space, UTF-8) at the start of a field.
  bool trim_leading_space = false;
  // > 0: every record must have this many fields; 0: as many as the first
  // record; < 0: no check.
  int fields_per_record = 0;
};

// The error texts, as they appear after the position.
inline constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
inline constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";
inline constexpr std::string_view kErrFieldCount = "wrong number of fields";

class Reader {
 public:
  Reader(Source& source, Options options) : source_(source), options_(options) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the next record into `fields` (replacing what it held). Returns
  // false at the end of the input. A failure's text gives the line and the
  // 1-based byte column of the fault:
  //   "parse error on line L, column C: ERR"
  //   "record on line R; parse error on line L, column C: ERR" when the
  //   record began on an earlier line
  //   "record on line R: wrong number of fields"
  // or is the source's read error. After a failure the reader must not be
  // used again.
  Result<bool> Next(std::vector<std::string>& fields);

 private:
  // The next line with its line feed (CRLF turned into LF; a CR right before
  // the end of the input dropped); false when no byte was left.
  Result<bool> ReadLine(std::string& line);
  Status Fill();

  Source& source_;
  Options options_;
  std::string buffer_;
  size_t buffer_pos_ = 0;
  bool eof_ = false;
  int line_number_ = 0;
  std::string line_;
};

// The reader trims the white space of common/util/text.
using zarn::TrimSpace;

// Writing: a record of fields, each between double quotes with a quote
// inside it doubled, separated by commas and ended by a newline, as the
// Reader reads it back.
void AppendRecord(fmt::memory_buffer& out, std::initializer_list<std::string_view> fields);

}  // namespace zarn::csv
