// Numbers from the command line: decimal parsing, fixed-point formatting and
// the disk-quota converter. Pure functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/util/result.h"

namespace zarn {

// Disk quota as given by the operator to LXD's form ("15GB" -> "15GiB",
// "512MB" -> "0.50GiB").
Result<std::string> ConvertHDQuota(const std::string& quota);

// Shared by the converters: a whole decimal number (optional sign, digits,
// optional fraction and exponent), no blanks; overflow fails.
Result<double> ParseDecimal(std::string_view text);
// Fixed-point text with the given number of fraction digits, correctly
// rounded with exact halves to even.
std::string FormatFixed(double value, int fraction_digits);

// A size or memory limit in the form LXD accepts: LXD takes only whole
// numbers with a unit and refuses "0.50GiB" or "3.5GiB", so a GiB or MiB
// value with a fraction becomes the nearest whole number of MiB ("512MiB",
// "3584MiB"). Every other text is returned as it is.
std::string LxdSize(const std::string& size);

// The number of MiB a size in GiB or MiB stands for (possibly infinite);
// nullopt for any other text, or a number that does not parse.
std::optional<double> Mebibytes(std::string_view size);

}  // namespace zarn
