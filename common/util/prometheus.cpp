/*
 * Builds exposition text by appending to one string. Starting a family writes its two comment
 * lines and keeps the name, which each later sample repeats, so a family must be started before
 * its samples. Help texts and label values go through one escaper, which treats them alike but for
 * double quotes; names are written as given.
 */
#include "common/util/prometheus.h"

#include <fmt/format.h>

namespace zarn::prometheus {
namespace {

// The length of the valid UTF-8 sequence of two to four bytes that begins
// `text`, 0 when there is none there.
size_t MultiByteAt(std::string_view text) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    low = lead == 0xe0 ? 0xa0 : 0x80;   // no overlong form
    high = lead == 0xed ? 0x9f : 0xbf;  // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
  }
  // The size test comes before `at(1)`, so a cut sequence is not read past its end. ED A0 80 fails
  // here: the lead ED lowers `high` to 9F, and A0 lies above it.
  if (length == 0 || text.size() < length || at(1) < low || at(1) > high) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) {
      return 0;
    }
  }
  return length;
}

// `text` with `quote` (a double quote, or none) escaped as well.
std::string Escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      if (size_t length = MultiByteAt(text.substr(i))) {
        out += text.substr(i, length);
        // The loop's own increment takes the last step: for a three-byte character `i` moves by 2
        // here and by 1 there.
        i += length - 1;
      } else {
        // Replaces just this byte and resumes at the next one, so C0 AF comes out as two escapes.
        out += fmt::format("\\\\x{:02x}", byte);
      }
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  return Escaped(value, true);
}

std::string EscapeHelp(std::string_view help) {
  return Escaped(help, false);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  family_ = name;
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, type);
}

void Exposition::Sample(const std::vector<Label>& labels, int64_t value) {
  text_ += family_;
  if (!labels.empty()) {
    text_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      text_ += fmt::format("{}{}=\"{}\"", i ? "," : "", labels[i].name,
                           EscapeLabelValue(labels[i].value));
    }
    text_ += '}';
  }
  text_ += fmt::format(" {}\n", value);
}

}  // namespace zarn::prometheus
