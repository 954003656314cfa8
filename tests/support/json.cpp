#include "tests/support/json.h"

#include <cstdlib>

#include <fmt/format.h>

namespace zarn::testing {

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  std::optional<Json> Document() {
    Json value;
    if (!Value(value)) {
      return std::nullopt;
    }
    Space();
    if (pos_ != text_.size()) {
      return std::nullopt;
    }
    return value;
  }

 private:
  void Space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  bool Value(Json& out) {
    Space();
    if (pos_ >= text_.size()) {
      return false;
    }
    char c = text_[pos_];
    if (c == '{') {
      return Object(out);
    }
    if (c == '[') {
      return Array(out);
    }
    if (c == '"') {
      out.kind_ = Json::Kind::kString;
      return String(out.text_);
    }
    if (Literal("true")) {
      out.kind_ = Json::Kind::kBool;
      out.boolean_ = true;
      return true;
    }
    if (Literal("false")) {
      out.kind_ = Json::Kind::kBool;
      return true;
    }
    if (Literal("null")) {
      return true;
    }
    return Number(out);
  }

  bool Number(Json& out) {
    size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    if (start == pos_) {
      return false;
    }
    std::string number(text_.substr(start, pos_ - start));
    char* end = nullptr;
    out.number_ = std::strtod(number.c_str(), &end);
    out.kind_ = Json::Kind::kNumber;
    return end == number.c_str() + number.size();
  }

  bool Hex4(unsigned& code) {
    if (pos_ + 4 > text_.size()) {
      return false;
    }
    code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        code |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        code |= c - 'A' + 10;
      } else {
        return false;
      }
    }
    return true;
  }

  static void Utf8(unsigned code, std::string& out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool String(std::string& out) {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') {
        return true;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) {
        return false;
      }
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(code)) {
            return false;
          }
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            unsigned low = 0;
            if (Hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              Utf8(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00), out);
              break;
            }
            pos_ = save;
          }
          if (code >= 0xDC80 && code <= 0xDCFF) {
            out += static_cast<char>(code - 0xDC00);  // an escaped raw byte
          } else {
            Utf8(code, out);
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool Array(Json& out) {
    out.kind_ = Json::Kind::kArray;
    ++pos_;
    Space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Json item;
      if (!Value(item)) {
        return false;
      }
      out.items_.push_back(std::move(item));
      Space();
      if (pos_ >= text_.size()) {
        return false;
      }
      char c = text_[pos_++];
      if (c == ']') {
        return true;
      }
      if (c != ',') {
        return false;
      }
    }
  }

  bool Object(Json& out) {
    out.kind_ = Json::Kind::kObject;
    ++pos_;
    Space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      Space();
      std::string key;
      if (pos_ >= text_.size() || text_[pos_] != '"' || !String(key)) {
        return false;
      }
      Space();
      if (pos_ >= text_.size() || text_[pos_++] != ':') {
        return false;
      }
      Json value;
      if (!Value(value)) {
        return false;
      }
      out.members_[key] = std::move(value);
      Space();
      if (pos_ >= text_.size()) {
        return false;
      }
      char c = text_[pos_++];
      if (c == '}') {
        return true;
      }
      if (c != ',') {
        return false;
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<Json> Json::Parse(std::string_view text) {
  return JsonParser(text).Document();
}

const Json& Json::operator[](const std::string& key) const {
  static const Json kNull;
  auto found = members_.find(key);
  return found == members_.end() ? kNull : found->second;
}

const Json& Json::operator[](size_t index) const {
  static const Json kNull;
  return index < items_.size() ? items_[index] : kNull;
}

std::vector<std::string> Json::strings() const {
  std::vector<std::string> all;
  for (const auto& item : items_) {
    all.push_back(item.str());
  }
  return all;
}

std::string JsonQuote(std::string_view text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (c < 0x20) {
          quoted += fmt::format("\\u{:04x}", c);
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

}  // namespace zarn::testing
