#include "common/host/convert.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace zarn {
namespace {

bool IsWholeNumber(std::string_view number) {
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
    number.remove_prefix(1);
  }
  if (number.empty()) {
    return false;
  }
  for (char c : number) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<double> ParseDecimal(std::string_view text) {
  // Syntax first: sign, digits with an optional point (at least one digit),
  // optional exponent with at least one digit. Nothing else.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    ++i, ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i, ++digits;
    }
  }
  if (digits == 0) {
    return fail("invalid syntax");
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i, ++exponent_digits;
    }
    if (exponent_digits == 0) {
      return fail("invalid syntax");
    }
  }
  if (i != text.size()) {
    return fail("invalid syntax");
  }
  // strtod in the C locale rounds correctly; ERANGE with a finite result is
  // an underflow, which gives zero (or a subnormal) like any small number.
  std::string copy(text);
  errno = 0;
  double value = std::strtod(copy.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(value)) {
    return fail("value out of range");
  }
  return value;
}

std::string FormatFixed(double value, int fraction_digits) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                 fraction_digits);
  if (ec != std::errc()) {
    return "";
  }
  return std::string(buffer, end);
}

Result<std::string> ConvertHDQuota(const std::string& quota) {
  std::string_view text = quota;
  std::string_view number;
  if (text.ends_with("GiB")) {
    return quota;
  }
  if (text.ends_with("GB")) {
    return std::string(text.substr(0, text.size() - 2)) + "GiB";
  }
  if (text.ends_with("MB")) {
    number = text.substr(0, text.size() - 2);
  } else if (text.ends_with("MiB")) {
    number = text.substr(0, text.size() - 3);
  } else {
    return fail("wrong --hd parameter format (unknown suffix)");
  }
  auto value = ParseDecimal(number);
  if (!value) {
    return fail("wrong --hd parameter format");
  }
  return FormatFixed(*value * 0.0009765625, 2) + "GiB";
}

namespace {

// A size in GiB or MiB: its number text and how many MiB one unit is.
struct SizeUnit {
  std::string_view number;
  double scale;
};
std::optional<SizeUnit> SplitUnit(std::string_view size) {
  if (size.ends_with("GiB")) {
    return SizeUnit{size.substr(0, size.size() - 3), 1024};
  }
  if (size.ends_with("MiB")) {
    return SizeUnit{size.substr(0, size.size() - 3), 1};
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> Mebibytes(std::string_view size) {
  auto unit = SplitUnit(size);
  if (!unit) {
    return std::nullopt;
  }
  auto value = ParseDecimal(unit->number);
  if (!value) {
    return std::nullopt;
  }
  return *value * unit->scale;
}

std::string LxdSize(const std::string& size) {
  auto unit = SplitUnit(size);
  if (!unit || IsWholeNumber(unit->number)) {
    return size;
  }
  auto mebibytes = Mebibytes(size);
  if (!mebibytes || !std::isfinite(*mebibytes)) {
    return size;  // LXD judges it
  }
  return FormatFixed(*mebibytes, 0) + "MiB";
}

}  // namespace zarn
