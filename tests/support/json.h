// A small JSON reader for tests: enough to read what the stand-in programs
// (the LXD client simulator) keep in their state and log files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::testing {

class Json {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Json() = default;
  // The value of a whole JSON text; nullopt when the text is not valid JSON.
  // Strings come back in UTF-8; a lone surrogate U+DC80..U+DCFF (Python's
  // way of passing on a byte that is not UTF-8) becomes that byte.
  static std::optional<Json> Parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  // The value, or "" / 0 / false / empty when it is of another kind.
  const std::string& str() const { return text_; }
  double number() const { return number_; }
  bool boolean() const { return boolean_; }
  const std::vector<Json>& items() const { return items_; }
  const std::map<std::string, Json>& members() const { return members_; }
  bool contains(const std::string& key) const { return members_.contains(key); }

  // A member or an element; a null value when there is none.
  const Json& operator[](const std::string& key) const;
  const Json& operator[](size_t index) const;

  // The strings of an array of strings.
  std::vector<std::string> strings() const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::kNull;
  std::string text_;
  double number_ = 0;
  bool boolean_ = false;
  std::vector<Json> items_;
  std::map<std::string, Json> members_;
};

// A JSON string literal for `text` (quotes included), for building JSON in
// tests.
std::string JsonQuote(std::string_view text);

}  // namespace zarn::testing
