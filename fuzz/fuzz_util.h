// Helpers shared by the fuzz targets: a check that aborts with a readable
// report (libFuzzer then keeps the input), input splitting, and small
// reference implementations of UTF-8 decoding and Unicode white space that
// the targets compare the tool's own code against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace zarn::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* condition,
                              const std::string& detail) {
  (void)std::fprintf(stderr, "\n*** property violated at %s:%d: %s\n%s\n", file, line, condition,
                     detail.c_str());
  (void)std::fflush(stderr);
  std::abort();
}

inline bool Holds(bool condition) {
  return condition;
}

// CHECK(condition, fmt-format, args...): the detail is formatted only when
// the condition fails.
#define CHECK(condition, ...)                                                         \
  do {                                                                                \
    if (!::zarn::fuzz::Holds(condition)) {                                            \
      ::zarn::fuzz::Fail(__FILE__, __LINE__, #condition, ::fmt::format(__VA_ARGS__)); \
    }                                                                                 \
  } while (0)

// A byte string in a form that survives a terminal: printable ASCII as it
// is, everything else as \xHH, in double quotes.
inline std::string Show(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

inline std::string ShowList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    out += (i ? ", " : "") + Show(list[i]);
  }
  return out + "]";
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits at every `separator`; at most `limit` pieces, the last one keeping
// the rest of the text (separators included).
inline std::vector<std::string> Split(std::string_view text, char separator, size_t limit) {
  std::vector<std::string> pieces;
  while (pieces.size() + 1 < limit) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      break;
    }
    pieces.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  pieces.emplace_back(text);
  return pieces;
}

// One UTF-8 sequence at the start of `text`: its code point and length, or
// -1 and 1 for a byte that begins no valid sequence (overlong forms,
// surrogates and values above U+10FFFF are invalid).
struct Rune {
  long code;
  size_t length;
};
inline Rune DecodeUtf8(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) {
    return {-1, 1};
  }
  long code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return {-1, 1};
    }
    code = (code << 6) | (byte(i) & 0x3F);
  }
  static constexpr long kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {-1, 1};
  }
  return {code, length};
}

inline bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    Rune rune = DecodeUtf8(text);
    if (rune.code < 0) {
      return false;
    }
    text.remove_prefix(rune.length);
  }
  return true;
}

// Unicode's White_Space property.
inline bool IsUnicodeSpace(long code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 ||
         code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
         code == 0x202F || code == 0x205F || code == 0x3000;
}

// Length of the white-space character at the start of `text`, or 0.
inline size_t SpacePrefix(std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  Rune rune = DecodeUtf8(text);
  return rune.code >= 0 && IsUnicodeSpace(rune.code) ? rune.length : 0;
}

inline bool HasUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    Rune rune = DecodeUtf8(text);
    if (rune.code >= 0 && IsUnicodeSpace(rune.code)) {
      return true;
    }
    text.remove_prefix(rune.length);
  }
  return false;
}

// The words of `text` between runs of white space, decoding UTF-8 as it
// goes (a byte of no valid sequence is part of a word).
inline std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  while (!text.empty()) {
    Rune rune = DecodeUtf8(text);
    if (rune.code >= 0 && IsUnicodeSpace(rune.code)) {
      if (in_word) {
        words.push_back(word);
        word.clear();
        in_word = false;
      }
    } else {
      word.append(text.substr(0, rune.length));
      in_word = true;
    }
    text.remove_prefix(rune.length);
  }
  if (in_word) {
    words.push_back(word);
  }
  return words;
}

}  // namespace zarn::fuzz
