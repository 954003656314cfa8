/*
 * Recognises white space in UTF-8 and builds trimming, word splitting and finding the last line on
 * that one test. Forward scans apply it to the front of the text, while trimming the end applies
 * it to ever longer tails. Trimmed results are views into the caller's text, so they must not
 * outlive it; words and escaped text are copies.
 */
#include "common/util/text.h"

namespace zarn {
namespace {

// The length of the white-space character that ends `text`, 0 if none.
size_t SpaceBefore(std::string_view text) {
  // Three bytes is the longest encoding in the set. The match must fill the whole tail: in " a"
  // the two-byte tail begins with a space, but 1 is not 2, so nothing is cut off.
  for (size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    std::string_view tail = text.substr(text.size() - width);
    if (SpaceAt(tail) == width) {
      return width;
    }
  }
  return 0;
}

}  // namespace

// The set is Unicode's White_Space.
size_t SpaceAt(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  switch (static_cast<unsigned char>(text[0])) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case 0xC2:  // U+0085, U+00A0
      return text.size() >= 2 && (text[1] == '\x85' || text[1] == '\xA0') ? 2 : 0;
    case 0xE1:  // U+1680
      // `substr` stops at the end of a shorter text, so a cut sequence compares unequal instead of
      // being read past its end.
      return text.substr(0, 3) == "\xE1\x9A\x80" ? 3 : 0;
    case 0xE2: {  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (text.size() < 3) {
        return 0;
      }
      auto b1 = static_cast<unsigned char>(text[1]);
      auto b2 = static_cast<unsigned char>(text[2]);
      if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
        return 3;
      }
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    }
    case 0xE3:  // U+3000
      return text.substr(0, 3) == "\xE3\x80\x80" ? 3 : 0;
    default:
      return 0;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = SpaceAt(text)) {
    text.remove_prefix(n);
  }
  while (size_t n = SpaceBefore(text)) {
    text.remove_suffix(n);
  }
  return text;
}

// The words of `text`, separated by runs of white space.
std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  while (!text.empty()) {
    if (size_t space = SpaceAt(text); space > 0) {
      if (!word.empty()) {
        words.push_back(std::move(word));
        // A moved-from string holds an unspecified value, so it is emptied before the next word.
        word.clear();
      }
      text.remove_prefix(space);
    } else {
      word += text.front();
      text.remove_prefix(1);
    }
  }
  if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string_view LastLine(std::string_view text) {
  // Trimming first keeps a final line feed from leaving an empty last line: "a\n b \n" becomes
  // "a\n b", and the part after the line feed then trims to "b".
  text = TrimSpace(text);
  const size_t end = text.rfind('\n');
  return TrimSpace(end == std::string_view::npos ? text : text.substr(end + 1));
}

}  // namespace zarn
