// The CSV reader of "did import".
//
// Input: one byte of options (bit 0: trim leading space; bits 1-2: field
// count rule; bit 3: CRLF line ends in the round trip), one byte that seeds
// the sizes of the reads, then the text.
//
// Checked:
// - the same records and the same error, whatever the sizes of the reads;
// - an error is in one of the three documented forms and names a line and
//   column inside the input: the offending quote, or the end of the input
//   inside quotes;
// - every record has the field count the rule asks for;
// - fields hold no byte that was not in the input (their total is bounded);
// - TrimSpace removes white space at both ends and nothing else;
// - the text, cut at 0x1e into records and at 0x1f into fields, written as
//   quoted CSV (quotes doubled) and read back, gives the same fields (CRLF
//   inside a field reads as LF, as it does for every line).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "common/util/csv.h"
#include "fuzz/fuzz_util.h"

namespace {

using zarn::fuzz::Show;
using Records = std::vector<std::vector<std::string>>;

// Hands out the text in small pieces of varying size.
class ChunkedSource final : public zarn::csv::Source {
 public:
  ChunkedSource(std::string_view text, unsigned seed) : text_(text), state_(seed | 1) {}
  zarn::Result<size_t> Read(char* buffer, size_t size) override {
    state_ = state_ * 1103515245u + 12345u;
    size_t n = std::min({size, text_.size(), size_t{1} + (state_ >> 16) % 13});
    std::memcpy(buffer, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  unsigned state_;
};

struct Outcome {
  Records records;
  std::optional<std::string> error;
  bool operator==(const Outcome&) const = default;
};

Outcome ReadAll(zarn::csv::Source& source, zarn::csv::Options options, size_t input_size) {
  zarn::csv::Reader reader(source, options);
  Outcome outcome;
  std::vector<std::string> fields;
  for (;;) {
    auto next = reader.Next(fields);
    if (!next) {
      outcome.error = next.error().message;
      break;
    }
    if (!*next) {
      break;
    }
    CHECK(!fields.empty(), "a record without fields");
    outcome.records.push_back(fields);
    CHECK(outcome.records.size() <= input_size, "more records than bytes");
  }
  return outcome;
}

// The lines of the input as the reader counts their bytes: each with its
// line feed, CRLF counted as LF, a CR at the very end dropped.
struct Line {
  std::string_view text;
  size_t length;
};
std::vector<Line> Lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    size_t length = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(0, length);
    bool shorter =
        line.ends_with("\r\n") || (newline == std::string_view::npos && line.ends_with('\r'));
    lines.push_back({line, length - (shorter ? 1 : 0)});
    text.remove_prefix(length);
  }
  return lines;
}

// A fault is reported at the offending quote, or just after the last byte
// when the input ends inside quotes.
void CheckError(const std::string& error, std::string_view text, int field_rule) {
  static const RE2 parse_error(
      R"((?:record on line (\d+); )?parse error on line (\d+), column (\d+): )"
      R"((bare " in non-quoted-field|extraneous or missing " in quoted-field))");
  static const RE2 count_error(R"(record on line (\d+): wrong number of fields)");
  const auto lines = Lines(text);
  const long count = static_cast<long>(lines.size());
  std::string record_text, what;
  long line = 0, column = 0, record = 0;
  if (RE2::FullMatch(error, count_error, &record)) {
    CHECK(field_rule >= 0, "field count error without a field count rule: {}", error);
    CHECK(record >= 1 && record <= count, "{} in {} lines", error, count);
    return;
  }
  CHECK(RE2::FullMatch(error, parse_error, &record_text, &line, &column, &what),
        "unexpected error text {}", Show(error));
  CHECK(line >= 1 && line <= count + 1, "{} but the input has {} lines", error, count);
  size_t length = line <= count ? lines[line - 1].length : 0;
  CHECK(column >= 1 && column <= static_cast<long>(length) + 1, "{} but line {} has {} bytes",
        error, line, length);
  bool at_quote = line <= count && static_cast<size_t>(column) <= length &&
                  lines[line - 1].text[column - 1] == '"';
  bool at_end = what.starts_with("extraneous") && static_cast<size_t>(column) == length + 1;
  CHECK(at_quote || at_end, "{} points at no quote in {}", error, Show(text));
  if (!record_text.empty()) {
    record = std::stol(record_text);
    CHECK(record >= 1 && record < line, "{}: the record must begin on an earlier line", error);
  }
}

// The length of the white-space character that ends `text`, or 0.
size_t SpaceSuffix(std::string_view text) {
  for (size_t width = 1; width <= 4 && width <= text.size(); ++width) {
    auto rune = zarn::fuzz::DecodeUtf8(text.substr(text.size() - width));
    if (rune.code >= 0 && rune.length == width) {
      return zarn::fuzz::IsUnicodeSpace(rune.code) ? width : 0;
    }
  }
  return 0;
}

void CheckTrimSpace(std::string_view field) {
  std::string_view trimmed = zarn::csv::TrimSpace(field);
  std::string_view before = field, after;
  if (!trimmed.empty()) {
    CHECK(trimmed.data() >= field.data() &&
              trimmed.data() + trimmed.size() <= field.data() + field.size(),
          "TrimSpace({}) is no part of its input", Show(field));
    size_t begin = static_cast<size_t>(trimmed.data() - field.data());
    before = field.substr(0, begin);
    after = field.substr(begin + trimmed.size());
  }
  while (size_t n = zarn::fuzz::SpacePrefix(before)) {
    before.remove_prefix(n);
  }
  while (size_t n = SpaceSuffix(after)) {
    after.remove_suffix(n);
  }
  CHECK(before.empty() && after.empty(), "TrimSpace({}) = {} removed more than white space",
        Show(field), Show(trimmed));
  CHECK(zarn::fuzz::SpacePrefix(trimmed) == 0 && SpaceSuffix(trimmed) == 0,
        "TrimSpace({}) = {} left white space", Show(field), Show(trimmed));
}

void CheckRoundTrip(std::string_view text, bool trim, bool crlf, unsigned seed) {
  Records expected;
  std::string encoded;
  for (const auto& record_text : zarn::fuzz::Split(text, '\x1e', text.size() + 1)) {
    auto& record = expected.emplace_back();
    bool first = true;
    for (auto& field : zarn::fuzz::Split(record_text, '\x1f', record_text.size() + 1)) {
      if (!first) {
        encoded += ',';
      }
      if (trim && !first) {
        encoded += " \t";  // white space before the opening quote is dropped
      }
      first = false;
      encoded += '"';
      std::string normalized;
      for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '"') {
          encoded += '"';
        }
        encoded += field[i];
        bool crlf_inside = field[i] == '\r' && i + 1 < field.size() && field[i + 1] == '\n';
        if (!crlf_inside) {
          normalized += field[i];
        }
      }
      encoded += '"';
      record.push_back(normalized);
    }
    encoded += crlf ? "\r\n" : "\n";
  }
  ChunkedSource source(encoded, seed);
  Outcome got =
      ReadAll(source, {.trim_leading_space = trim, .fields_per_record = -1}, encoded.size());
  CHECK(!got.error, "reading back {} failed: {}", Show(encoded), *got.error);
  CHECK(got.records == expected, "reading back {} gave other fields", Show(encoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const unsigned flags = data[0];
  const unsigned seed = data[1];
  const std::string_view text = zarn::fuzz::AsText(data + 2, size - 2);
  static constexpr int kFieldRules[] = {0, -1, 2, 0};
  const zarn::csv::Options options{.trim_leading_space = (flags & 1) != 0,
                                   .fields_per_record = kFieldRules[(flags >> 1) & 3]};

  zarn::csv::StringSource whole(text);
  Outcome outcome = ReadAll(whole, options, text.size() + 1);
  ChunkedSource pieces(text, seed);
  Outcome chunked = ReadAll(pieces, options, text.size() + 1);
  CHECK(outcome == chunked, "the sizes of the reads changed the result for {}: {} vs {}",
        Show(text), outcome.error.value_or("no error"), chunked.error.value_or("no error"));

  if (outcome.error) {
    CheckError(*outcome.error, text, options.fields_per_record);
  }
  size_t total = 0;
  for (const auto& record : outcome.records) {
    size_t wanted = options.fields_per_record == 0 ? outcome.records.front().size()
                                                   : static_cast<size_t>(options.fields_per_record);
    CHECK(options.fields_per_record < 0 || record.size() == wanted,
          "a record of {} fields where {} are required", record.size(), wanted);
    for (const auto& field : record) {
      total += field.size();
      CheckTrimSpace(field);
    }
  }
  CHECK(total <= text.size(), "fields hold {} bytes of an input of {}", total, text.size());

  CheckRoundTrip(text, options.trim_leading_space, (flags & 8) != 0, seed);
  return 0;
}
