/*
 * Parses and quotes JSON text and turns UTF-8 back into single bytes.
 */
#include "tests/support/json.h"

namespace zarn::testing {

std::optional<Json> ParseJson(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

std::string JsonQuote(std::string_view text) {
  return Json(std::string(text)).dump();
}

std::string Latin1Bytes(std::string_view utf8) {
  std::string bytes;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    // Lead bytes C2 and C3 cover U+0080 to U+00FF: C3 A9 gives (3 << 6) | 0x29 = E9. Other bytes
    // pass unchanged.
    if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      bytes += static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F));
    } else {
      bytes += static_cast<char>(c);
    }
  }
  return bytes;
}

}  // namespace zarn::testing
