/*
 * Turns a stream of bytes into records in three steps: Fill adds a block from the source to
 * buffer_, ReadLine cuts one line out of it and evens out its ending, and Next splits that line
 * into fields. A quoted field with a line break makes Next call ReadLine again in the middle of a
 * record, which overwrites line_. AppendRecord goes the other way and shares no state with the
 * reader.
 */
#include "common/util/csv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/util/file.h"

namespace zarn::csv {
namespace {

constexpr size_t kReadSize = 64 * 1024;

// ReadLine has already turned CRLF into LF, so one byte is all there is to subtract: 1 for "a\n",
// 0 for "a".
size_t LengthNL(std::string_view line) {
  return !line.empty() && line.back() == '\n' ? 1 : 0;
}

Error ParseError(int record_line, int line, int column, std::string_view what) {
  if (record_line != line) {
    return Error{fmt::format("record on line {}; parse error on line {}, column {}: {}",
                             record_line, line, column, what)};
  }
  return Error{fmt::format("parse error on line {}, column {}: {}", line, column, what)};
}

}  // namespace

Result<size_t> FdSource::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(PathError("read", name_, errno));
    }
  }
}

Result<size_t> StringSource::Read(char* buffer, size_t size) {
  size_t n = std::min(size, text_.size());
  std::memcpy(buffer, text_.data(), n);
  text_.remove_prefix(n);
  return n;
}

Status Reader::Fill() {
  buffer_.erase(0, buffer_pos_);
  buffer_pos_ = 0;
  size_t old_size = buffer_.size();
  buffer_.resize(old_size + kReadSize);
  auto n = source_.Read(buffer_.data() + old_size, kReadSize);
  // Cut back to the bytes received, on failure too, so that filler from the resize is not taken
  // for input.
  buffer_.resize(old_size + (n ? *n : 0));
  if (!n) {
    return std::unexpected(n.error());
  }
  // A short read is not the end of the input; a read of 0 bytes is.
  if (*n == 0) {
    eof_ = true;
  }
  return {};
}

Result<bool> Reader::ReadLine(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    // Made anew in each round, since Fill may move the buffer's storage.
    std::string_view pending(buffer_.data() + buffer_pos_, buffer_.size() - buffer_pos_);
    size_t newline = pending.find('\n');
    if (newline != std::string_view::npos) {
      line.append(pending.substr(0, newline + 1));
      buffer_pos_ += newline + 1;
      any = true;
      break;
    }
    if (!pending.empty()) {
      line.append(pending);
      buffer_pos_ = buffer_.size();
      any = true;
    }
    // Tested after the pending bytes were taken, so a last line without a line feed is still
    // returned.
    if (eof_) {
      break;
    }
    TRY(Fill());
  }
  ++line_number_;  // the empty read at the end of the input counts too
  if (!any) {
    return false;
  }
  size_t n = line.size();
  if (line[n - 1] != '\n') {
    if (line[n - 1] == '\r') {
      line.pop_back();  // a CR right before the end of the input
    }
  } else if (n >= 2 && line[n - 2] == '\r') {
    line[n - 2] = '\n';
    line.pop_back();
  }
  return true;
}

Result<bool> Reader::Next(std::vector<std::string>& fields) {
  fields.clear();
  for (;;) {
    TRY_ASSIGN(auto got, ReadLine(line_));
    if (!got) {
      return false;
    }
    if (line_.size() != LengthNL(line_)) {
      break;  // empty lines are skipped
    }
  }

  const int record_line = line_number_;
  int pos_line = line_number_;
  int col = 1;
  std::string_view line = line_;
  for (;;) {
    if (options_.trim_leading_space) {
      size_t i = 0;
      while (size_t n = SpaceAt(line.substr(i))) {
        i += n;
      }
      // The trim may swallow the line feed, which must not move the column: with " \n" left at
      // column 3, col becomes 4, not 5.
      if (i == line.size()) {
        col -= static_cast<int>(LengthNL(line));
      }
      line.remove_prefix(i);
      col += static_cast<int>(i);
    }
    if (line.empty() || line[0] != '"') {
      size_t comma = line.find(',');
      std::string_view field = comma != std::string_view::npos
                                   ? line.substr(0, comma)
                                   : line.substr(0, line.size() - LengthNL(line));
      // With a,b"c the field b"c starts at column 3 and the quote is at offset 1, so column 4 is
      // reported.
      if (size_t quote = field.find('"'); quote != std::string_view::npos) {
        return std::unexpected(
            ParseError(record_line, line_number_, col + static_cast<int>(quote), kErrBareQuote));
      }
      fields.emplace_back(field);
      if (comma == std::string_view::npos) {
        break;
      }
      line.remove_prefix(comma + 1);
      col += static_cast<int>(comma + 1);
      continue;
    }

    // A quoted field, possibly over several lines.
    line.remove_prefix(1);
    col += 1;
    // The reference stays valid because nothing is added to `fields` until this field is finished.
    std::string& field = fields.emplace_back();
    bool record_done = false;
    for (;;) {
      size_t quote = line.find('"');
      if (quote != std::string_view::npos) {
        field.append(line.substr(0, quote));
        line.remove_prefix(quote + 1);
        col += static_cast<int>(quote + 1);
        if (!line.empty() && line[0] == '"') {
          field += '"';
          line.remove_prefix(1);
          col += 1;
        } else if (!line.empty() && line[0] == ',') {
          line.remove_prefix(1);
          col += 1;
          break;  // the next field
        } else if (line.size() == LengthNL(line)) {
          // Nothing but an optional line feed follows the closing quote.
          record_done = true;
          break;
        } else {
          // col is already past the quote, so col - 1 names the quote itself: column 3 for "a"b.
          return std::unexpected(ParseError(record_line, line_number_, col - 1, kErrQuote));
        }
      } else if (!line.empty()) {
        // The field goes on in the next line. `field` lives in `fields`, so
        // line_ may be read over.
        field.append(line);
        col += static_cast<int>(line.size());
        TRY(ReadLine(line_));  // at the end of the input line_ is empty
        line = line_;
        // At the end of the input both stay put, so the error names the place just after the last
        // byte read.
        if (!line.empty()) {
          ++pos_line;
          col = 1;
        }
      } else {
        // The input ended inside the quotes.
        return std::unexpected(ParseError(record_line, pos_line, col, kErrQuote));
      }
    }
    if (record_done) {
      break;
    }
  }

  if (options_.fields_per_record > 0) {
    if (static_cast<int>(fields.size()) != options_.fields_per_record) {
      return std::unexpected(
          Error{fmt::format("record on line {}: {}", record_line, kErrFieldCount)});
    }
  } else if (options_.fields_per_record == 0) {
    // Stored in the reader's own options, so later records take the branch above; a negative count
    // passes by both.
    options_.fields_per_record = static_cast<int>(fields.size());
  }
  return true;
}

void AppendRecord(fmt::memory_buffer& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view value : fields) {
    if (!std::exchange(first, false)) {
      out.push_back(',');
    }
    out.push_back('"');
    // Copies up to and including the quote, then adds a second one: a"b is written as "a""b".
    for (size_t quote; (quote = value.find('"')) != std::string_view::npos;) {
      out.append(value.substr(0, quote + 1));
      out.push_back('"');
      value.remove_prefix(quote + 1);
    }
    out.append(value);
    out.push_back('"');
  }
  out.push_back('\n');
}

}  // namespace zarn::csv
