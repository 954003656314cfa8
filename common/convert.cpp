/*
 * Converts disk sizes between the units people type and the units LXD is given, using a strict
 * decimal parser and a fixed-point formatter. Both converters look at the suffix first, parse only
 * what stands before it, and format the scaled value again. ConvertHDQuota answers an unknown
 * suffix with an error, while LxdSize hands back unchanged whatever it cannot rewrite.
 */
#include "common/convert.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zarn {
namespace {

bool IsWholeNumber(std::string_view number) {
  // One leading sign is allowed, so "+5" is whole, while "+", "" and "5." are not.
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
  // strtod sets errno on failure but does not clear it on success, so a stale ERANGE has to be
  // wiped first.
  errno = 0;
  double value = std::strtod(copy.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(value)) {
    return fail("value out of range");
  }
  return value;
}

// The longest finite double has 309 digits before the point, so the buffer leaves room for a sign
// and dozens of fraction digits. A result that does not fit comes back as "".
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
  // GB is relabelled as GiB without rescaling: "5GB" becomes "5GiB".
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
  // The factor is exactly 1/1024, and MB and MiB count alike: "512MB" gives 0.5 and so "0.50GiB".
  return FormatFixed(*value * 0.0009765625, 2) + "GiB";
}

std::string LxdSize(const std::string& size) {
  std::string_view text = size;
  double scale = 0;
  if (text.ends_with("GiB")) {
    scale = 1024;
  } else if (text.ends_with("MiB")) {
    scale = 1;
  } else {
    return size;
  }
  std::string_view number = text.substr(0, text.size() - 3);
  if (IsWholeNumber(number)) {
    return size;
  }
  auto value = ParseDecimal(number);
  if (!value) {
    return size;
  }
  // Fractions are brought to whole MiB: "1.5GiB" becomes "1536MiB", and "2.3GiB" is 2355.2,
  // rounded to "2355MiB".
  const double mebibytes = *value * scale;
  if (!std::isfinite(mebibytes)) {
    return size;  // LXD judges it
  }
  return FormatFixed(mebibytes, 0) + "MiB";
}

}  // namespace zarn
