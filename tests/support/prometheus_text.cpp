/*
 * Reads metrics text line by line into families and stops at the first line that breaks a rule. A
 * help line opens a family, the type line right after it completes the header, and every sample is
 * added to the family opened last. The small readers take a string view and cut what they have
 * consumed off its front, so each continues where the one before it stopped. Their errors carry
 * only the reason; ParsePrometheusText adds the line number and the line.
 */
#include "tests/support/prometheus_text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

#include <fmt/format.h>

namespace zarn::testing {
namespace {

bool NameStart(char c, bool colon) {
  // The cast matters: a byte above 0x7f may be a negative char, which isalpha must not be given.
  // Colons are accepted in metric names only.
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (colon && c == ':');
}
bool NameChar(char c, bool colon) {
  return NameStart(c, colon) || std::isdigit(static_cast<unsigned char>(c));
}

// The metric name (colon true) or label name at the start of `rest`,
// taken off it; "" when there is none.
std::string TakeName(std::string_view& rest, bool colon) {
  // From "up{job=..." this returns "up" and leaves "{job=..." in the view. When no name is found
  // the view is left untouched.
  size_t n = 0;
  if (rest.empty() || !NameStart(rest[0], colon)) {
    return "";
  }
  while (n < rest.size() && NameChar(rest[n], colon)) {
    ++n;
  }
  std::string name(rest.substr(0, n));
  rest.remove_prefix(n);
  return name;
}

bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence. 0x80 to 0xc1 and everything above 0xf4
    // cannot start one and give 0.
    size_t length = b < 0x80                 ? 1
                    : b >= 0xc2 && b <= 0xdf ? 2
                    : b >= 0xe0 && b <= 0xef ? 3
                    : b >= 0xf0 && b <= 0xf4 ? 4
                                             : 0;
    // Must come before the loop below, which would otherwise read past the end when a sequence is
    // cut short.
    if (length == 0 || i + length > text.size()) {
      return false;
    }
    for (size_t k = 1; k < length; ++k) {
      // Continuation bytes have the form 10xxxxxx: in c3 a9 the second byte masked with 0xc0 is
      // 0x80, so the pair passes.
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// `text` with the escapes of a help text (quote false) or of a label value
// (quote true) undone; an error for any other backslash.
Result<std::string> Unescape(std::string_view text, bool quote) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 == text.size()) {
      return fail("a backslash at the end");
    }
    // The escaped character is consumed together with its backslash, so two backslashes followed
    // by an n give one backslash and an n, not a line feed.
    const char next = text[++i];
    if (next == '\\') {
      out += '\\';
    } else if (next == 'n') {
      out += '\n';
    } else if (next == '"' && quote) {
      out += '"';
    } else {
      return failf("unknown escape \\{}", next);
    }
  }
  return out;
}

Result<double> Value(std::string_view text) {
  // from_chars takes no leading plus, so +Inf has to be matched by hand.
  if (text == "+Inf") {
    return INFINITY;
  }
  if (text == "-Inf") {
    return -INFINITY;
  }
  if (text == "NaN") {
    return NAN;
  }
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: for "1.5x" parsing stops at the x and the value is
  // refused.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return failf("not a value: \"{}\"", text);
  }
  return value;
}

// One sample line of family `family`.
Result<PromSample> Sample(std::string_view rest, const std::string& family) {
  const std::string name = TakeName(rest, true);
  if (name != family) {
    return failf("a sample of \"{}\" in family {}", name, family);
  }
  PromSample sample;
  if (!rest.empty() && rest[0] == '{') {
    rest.remove_prefix(1);
    std::set<std::string> seen;
    // An empty pair of braces skips the loop. A comma before the closing brace is accepted too,
    // since the next round then starts at the brace and ends.
    while (!rest.empty() && rest[0] != '}') {
      const std::string label = TakeName(rest, false);
      if (label.empty() || !seen.insert(label).second) {
        return fail("a label without a name, or twice");
      }
      if (!rest.starts_with("=\"")) {
        return failf("label {} without =\"", label);
      }
      rest.remove_prefix(2);
      size_t end = 0;
      while (end < rest.size() && rest[end] != '"') {
        // A backslash takes the next character with it, so an escaped quote does not close the
        // value: in a\"b" the index goes 0, 1, 3, 4 and stops at the last quote. After a trailing
        // backslash it can overshoot the end, hence the >= below.
        end += rest[end] == '\\' ? 2 : 1;
      }
      if (end >= rest.size()) {
        return failf("label {}: no closing quote", label);
      }
      TRY_ASSIGN(std::string value, Unescape(rest.substr(0, end), true));
      if (!ValidUtf8(value)) {
        return failf("label {}: not UTF-8", label);
      }
      sample.labels.emplace_back(label, std::move(value));
      rest.remove_prefix(end + 1);
      if (rest.starts_with(",")) {
        rest.remove_prefix(1);
      } else if (!rest.starts_with("}")) {
        return failf("after label {}: neither , nor }}", label);
      }
    }
    // Reached when the line ran out after a comma or right after the opening brace.
    if (rest.empty()) {
      return fail("no closing }");
    }
    rest.remove_prefix(1);
  }
  if (!rest.starts_with(" ")) {
    return fail("no space before the value");
  }
  rest.remove_prefix(1);
  const size_t space = rest.find(' ');
  // Without a second space the position is npos and substr takes all that is left. Two spaces
  // before the value make this text empty, which Value refuses.
  TRY_ASSIGN(sample.value, Value(rest.substr(0, space)));
  if (space != std::string_view::npos) {
    int64_t timestamp = 0;
    std::string_view stamp = rest.substr(space + 1);
    auto [end, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), timestamp);
    // The timestamp is checked to be a whole integer and then dropped; PromSample has no field for
    // it.
    if (error != std::errc() || end != stamp.data() + stamp.size()) {
      return failf("not a timestamp: \"{}\"", stamp);
    }
  }
  return sample;
}

}  // namespace

Result<std::vector<PromFamily>> ParsePrometheusText(std::string_view text) {
  // The transparent comparator lets contains look up a string_view without building a string.
  static const std::set<std::string, std::less<>> kTypes = {"counter", "gauge", "histogram",
                                                            "summary", "untyped"};
  std::vector<PromFamily> families;
  std::set<std::string> names;
  std::set<std::vector<std::pair<std::string, std::string>>> label_sets;
  // The loop below relies on this: without a final line feed, find would return npos, adding 1
  // would wrap to 0, and parsing would start over without end. Empty text passes and gives no
  // families.
  if (!text.empty() && !text.ends_with('\n')) {
    return fail("the last line has no line feed");
  }
  size_t number = 0;
  for (size_t start = 0; start < text.size(); start = text.find('\n', start) + 1) {
    ++number;
    std::string_view line = text.substr(start, text.find('\n', start) - start);
    auto bad = [&](const std::string& why) -> Result<std::vector<PromFamily>> {
      return failf("line {}: {}: \"{}\"", number, why, line);
    };
    if (line.starts_with("# HELP ")) {
      std::string_view rest = line.substr(7);
      const std::string name = TakeName(rest, true);
      // The set holds the names of all families so far, so a name that returns after other
      // families is refused as well.
      if (name.empty() || !rest.starts_with(" ") || !names.insert(name).second) {
        return bad("a help line without a new metric name");
      }
      auto help = Unescape(rest.substr(1), false);
      if (!help || !ValidUtf8(*help)) {
        return bad("a help text that is not UTF-8 or escaped wrongly");
      }
      families.push_back({.name = name, .help = *help});
      // Label sets need to be unique only within one family; two families may carry the same ones.
      label_sets.clear();
    } else if (line.starts_with("# TYPE ")) {
      std::string_view rest = line.substr(7);
      const std::string name = TakeName(rest, true);
      // The type line must name the family just opened, which may have neither a type nor samples
      // yet.
      if (families.empty() || name != families.back().name || !families.back().type.empty() ||
          !families.back().samples.empty() || !rest.starts_with(" ") ||
          !kTypes.contains(rest.substr(1))) {
        return bad("a type line that is not its family's second");
      }
      families.back().type = rest.substr(1);
    } else if (line.starts_with("#") || line.empty()) {
      return bad("a comment or an empty line");
    } else {
      if (families.empty() || families.back().type.empty()) {
        return bad("a sample before its family's # HELP and # TYPE");
      }
      auto sample = Sample(line, families.back().name);
      if (!sample) {
        return bad(sample.error().message);
      }
      // The set keeps its own copy of the labels, so the sample can be moved away afterwards.
      if (!label_sets.insert(sample->labels).second) {
        return bad("a label set twice");
      }
      families.back().samples.push_back(std::move(*sample));
    }
  }
  return families;
}

}  // namespace zarn::testing
