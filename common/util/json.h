// Lenient reads of JSON that another program wrote: a member that is
// missing or of another type reads as empty, so that a parser states only
// what it needs and an unexpected shape never throws. For nlohmann::json
// and nlohmann::ordered_json alike. And the keys of the JSON the tool writes.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// A key of the objects the tool writes as JSON, and what it holds: one table
// of them for each output, which both the output and the manual page read.
struct JsonKey {
  std::string_view key;
  std::string_view meaning;
};

// A text member of a JSON object; "" when `object` is no object or the
// member is missing or not a text.
template <typename Json>
std::string TextOf(const Json& object, const char* key) {
  if (!object.is_object()) {
    return "";
  }
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return "";
  }
  return it->template get<std::string>();
}

// A member of a JSON object; null when `object` is no object or has none.
template <typename Json>
const Json& MemberOf(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) {
    return kNull;
  }
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace zarn
