// The resource-option converters and the plans built from them. Every result
// is compared with a reference computed another way: the number syntax by a
// regular expression, the value by std::from_chars, the rounding by printf
// (exact, halves to even), and the plans by the option rules written out
// step by step.
//
// Input: up to four texts separated by NUL bytes, read as --mem,
// --mem-enforce, --cpu and --hd. Every converter also sees every text.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "cmd/zarn-lxc/resources.h"
#include "common/host/convert.h"
#include "fuzz/fuzz_util.h"

namespace {

using zarn::fuzz::Show;

std::string Fixed(double value, int digits) {
  char buffer[512];
  int n = std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return std::string(buffer, static_cast<size_t>(n));
}

// What a decimal number text stands for: nothing when it is not one (wrong
// syntax, or too large for a double), else its correctly rounded value.
std::optional<double> ExpectedNumber(std::string_view text) {
  static const RE2 syntax(R"([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");
  if (!RE2::FullMatch(text, syntax)) {
    return std::nullopt;
  }
  std::string_view unsigned_text = text;
  bool negative = false;
  if (unsigned_text.front() == '+' || unsigned_text.front() == '-') {
    negative = unsigned_text.front() == '-';
    unsigned_text.remove_prefix(1);
  }
  double value = 0;
  auto [end, ec] =
      std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value,
                      std::chars_format::general);
  CHECK(end == unsigned_text.data() + unsigned_text.size(), "reference parsers disagree on {}",
        Show(text));
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small; only too large is an error (too small is 0).
    std::string copy(unsigned_text);
    if (std::strtold(copy.c_str(), nullptr) > 1) {
      return std::nullopt;
    }
    value = 0;
  }
  return negative ? -value : value;
}

bool SameDouble(double a, double b) {
  return std::signbit(a) == std::signbit(b) && (a == b || (std::isnan(a) && std::isnan(b)));
}

void CheckNumberParsing(const std::string& text) {
  auto got = zarn::ParseDecimal(text);
  auto expected = ExpectedNumber(text);
  CHECK(got.has_value() == expected.has_value(), "ParseDecimal({}) accepted={} expected={}",
        Show(text), got.has_value(), expected.has_value());
  if (got) {
    CHECK(SameDouble(*got, *expected), "ParseDecimal({}) = {} expected {}", Show(text), *got,
          *expected);
    for (int digits : {0, 2}) {
      std::string fixed = zarn::FormatFixed(*got, digits);
      CHECK(fixed == Fixed(*got, digits), "FormatFixed({}, {}) = {} expected {}", *got, digits,
            Show(fixed), Fixed(*got, digits));
    }
  }
}

std::optional<std::string> ExpectedMem(const std::string& text) {
  if (text.ends_with("MiB") || text.ends_with("GiB")) {
    return text;
  }
  if (text.ends_with("MB")) {
    return text.substr(0, text.size() - 2) + "MiB";
  }
  if (text.ends_with("GB")) {
    return text.substr(0, text.size() - 2) + "GiB";
  }
  return std::nullopt;
}

// The product of a conversion formatted with `digits` fraction digits and
// `unit` appended. An infinite product (a huge but finite input) has no
// fixed-point form; then only the unit is required.
void CheckScaled(const std::string& result, double number, double factor, int digits,
                 std::string_view unit, const char* what, const std::string& input) {
  CHECK(result.ends_with(unit), "{}({}) = {} lacks its unit", what, Show(input), Show(result));
  double product = number * factor;
  if (std::isfinite(product)) {
    std::string expected = Fixed(product, digits) + std::string(unit);
    CHECK(result == expected, "{}({}) = {} expected {}", what, Show(input), Show(result),
          Show(expected));
  }
}

void CheckConverters(const std::string& text) {
  auto number = ExpectedNumber(text);

  auto mem = zarn::convertMemLimit(text);
  auto expected_mem = ExpectedMem(text);
  CHECK(mem.has_value() == expected_mem.has_value(), "convertMemLimit({})", Show(text));
  if (mem) {
    CHECK(*mem == *expected_mem && (mem->ends_with("MiB") || mem->ends_with("GiB")),
          "convertMemLimit({}) = {}", Show(text), Show(*mem));
  } else {
    CHECK(mem.error().message == "wrong --mem parameter format", "{}", mem.error().message);
  }

  auto cpu = zarn::convertCPUallowance(text);
  // An allowance whose product overflows is refused like a bad number.
  const bool cpu_ok = number.has_value() && std::isfinite(*number * 100);
  CHECK(cpu.has_value() == cpu_ok, "convertCPUallowance({})", Show(text));
  if (cpu) {
    CheckScaled(*cpu, *number, 100, 0, "ms/100ms", "convertCPUallowance", text);
  } else {
    CHECK(cpu.error().message == "wrong --cpu parameter format", "{}", cpu.error().message);
  }

  // Both disk-quota converters: the same results, different messages.
  auto shared = zarn::ConvertHDQuota(text);
  auto command = zarn::convertHDQuota(text);
  CHECK(shared.has_value() == command.has_value(), "disk converters disagree on {}", Show(text));
  std::string_view number_text;
  bool unit_known = true;
  if (text.ends_with("GiB")) {
    CHECK(shared && *shared == text, "ConvertHDQuota({}) changed a GiB value", Show(text));
  } else if (text.ends_with("GB")) {
    CHECK(shared && *shared == text.substr(0, text.size() - 2) + "GiB", "ConvertHDQuota({})",
          Show(text));
  } else if (text.ends_with("MB") || text.ends_with("MiB")) {
    number_text = std::string_view(text).substr(0, text.size() - (text.ends_with("MB") ? 2 : 3));
    auto mib = ExpectedNumber(number_text);
    CHECK(shared.has_value() == mib.has_value(), "ConvertHDQuota({})", Show(text));
    if (shared) {
      CheckScaled(*shared, *mib, 0.0009765625, 2, "GiB", "ConvertHDQuota", text);
    }
  } else {
    unit_known = false;
    CHECK(!shared, "ConvertHDQuota({}) accepted an unknown unit", Show(text));
  }
  if (shared) {
    CHECK(*shared == *command, "ConvertHDQuota({}) = {} but convertHDQuota gives {}", Show(text),
          Show(*shared), Show(*command));
    CHECK(shared->ends_with("GiB"), "ConvertHDQuota({}) = {}", Show(text), Show(*shared));
  } else {
    CHECK(shared.error().message == (unit_known ? "wrong --hd parameter format"
                                                : "wrong --hd parameter format (unknown suffix)"),
          "ConvertHDQuota({}): {}", Show(text), shared.error().message);
    CHECK(command.error().message == "wrong --hd parameter format", "convertHDQuota({}): {}",
          Show(text), command.error().message);
  }

  // What LXD is given: whole GiB/MiB numbers stay, fractions become MiB.
  std::string lxd = zarn::LxdSize(text);
  double scale = text.ends_with("GiB") ? 1024 : text.ends_with("MiB") ? 1 : 0;
  static const RE2 whole(R"([+-]?[0-9]+)");
  std::string_view lxd_number = std::string_view(text).substr(0, text.size() - (scale ? 3 : 0));
  auto lxd_value = ExpectedNumber(lxd_number);
  if (scale == 0 || RE2::FullMatch(lxd_number, whole) || !lxd_value ||
      !std::isfinite(*lxd_value * scale)) {
    CHECK(lxd == text, "LxdSize({}) = {} should leave it", Show(text), Show(lxd));
  } else {
    CheckScaled(lxd, *lxd_value, scale, 0, "MiB", "LxdSize", text);
  }
}

// init and launch: "-c key=value" pairs in a fixed order, then the quota.
// A converted size that LXD would get as less than 1 MiB, which the plans
// refuse: its number in MiB, rounded to a whole number (halves to even)
// unless it is one already. A size that is no number is left to LXD.
bool BelowOneMiB(const std::string& size) {
  std::string_view text = size;
  const double scale = text.ends_with("GiB") ? 1024 : text.ends_with("MiB") ? 1 : 0;
  if (scale == 0) {
    return false;
  }
  std::string_view number = text.substr(0, text.size() - 3);
  auto value = ExpectedNumber(number);
  if (!value) {
    return false;
  }
  if (!std::isfinite(*value * scale)) {
    return *value < 0;  // a size that overflows below zero is still below 1 MiB
  }
  std::string_view digits = number;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  const bool whole = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  const double sent = whole ? *value * scale : std::nearbyint(*value * scale);
  return sent < 1;
}

void CheckCreationPlan(const zarn::ResourceOptions& options) {
  auto plan = zarn::PlanCreation(options);
  std::vector<std::string> expected;
  std::string error;
  if (!options.mem.empty() && options.mem != "0") {
    if (auto mem = zarn::convertMemLimit(options.mem); mem && BelowOneMiB(*mem)) {
      error = "wrong --mem parameter format (less than 1MiB)";
    } else if (mem) {
      expected.insert(expected.end(), {"-c", "limits.memory=" + *mem});
    } else {
      error = mem.error().message;
    }
  }
  std::string enforce = options.mem == "0" ? "soft" : options.mem_enforce;
  if (!enforce.empty() && !options.mem.empty()) {
    expected.insert(expected.end(), {"-c", "limits.memory.enforce=" + enforce});
  }
  if (error.empty() && !options.cpu.empty()) {
    if (auto cpu = zarn::convertCPUallowance(options.cpu)) {
      expected.insert(expected.end(), {"-c", "limits.cpu.allowance=" + *cpu});
    } else {
      error = cpu.error().message;
    }
  }
  auto quota = zarn::ConvertHDQuota(options.hd);  // always: init needs --hd
  if (error.empty() && !quota) {
    error = quota.error().message;
  }
  if (error.empty() && *quota != "0GiB" && BelowOneMiB(*quota)) {
    error = "wrong --hd parameter format (less than 1MiB)";
  }
  if (!error.empty()) {
    CHECK(!plan && plan.error().message == error, "PlanCreation should fail with {}", error);
    return;
  }
  CHECK(plan.has_value(), "PlanCreation failed: {}", plan.error().message);
  CHECK(plan->options == expected, "PlanCreation options {} expected {}",
        zarn::fuzz::ShowList(plan->options), zarn::fuzz::ShowList(expected));
  CHECK(plan->quota == *quota, "PlanCreation quota {}", Show(plan->quota));
}

// res cfg: keys to set ("0" removes), and a quota only when --hd was given.
void CheckResourcePlan(const zarn::ResourceOptions& options) {
  auto plan = zarn::PlanResources(options);
  std::map<std::string, std::string> expected;
  std::string error;
  if (options.mem == "0") {
    expected["limits.memory"] = "0";
    expected["limits.memory.enforce"] = "soft";
  } else if (!options.mem.empty()) {
    if (auto mem = zarn::convertMemLimit(options.mem); mem && BelowOneMiB(*mem)) {
      error = "wrong --mem parameter format (less than 1MiB)";
    } else if (mem) {
      expected["limits.memory"] = *mem;
    } else {
      error = mem.error().message;
    }
  }
  if (!options.mem_enforce.empty() && options.mem != "0") {
    expected["limits.memory.enforce"] = options.mem_enforce;
  }
  if (error.empty() && !options.cpu.empty()) {
    if (auto cpu = zarn::convertCPUallowance(options.cpu)) {
      expected["limits.cpu.allowance"] = *cpu;
    } else {
      error = cpu.error().message;
    }
  }
  std::string quota;
  if (error.empty() && !options.hd.empty()) {
    if (auto converted = zarn::convertHDQuota(options.hd);
        converted && *converted != "0GiB" && BelowOneMiB(*converted)) {
      error = "wrong --hd parameter format (less than 1MiB)";
    } else if (converted) {
      quota = *converted;
    } else {
      error = converted.error().message;
    }
  }
  if (!error.empty()) {
    CHECK(!plan && plan.error().message == error, "PlanResources should fail with {}", error);
    return;
  }
  CHECK(plan.has_value(), "PlanResources failed: {}", plan.error().message);
  CHECK(plan->limits == expected, "PlanResources limits differ ({} keys, {} expected)",
        plan->limits.size(), expected.size());
  CHECK(plan->quota == quota, "PlanResources quota {}", Show(plan->quota));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto texts = zarn::fuzz::Split(zarn::fuzz::AsText(data, size), '\0', 4);
  for (const auto& text : texts) {
    CheckNumberParsing(text);
    CheckConverters(text);
  }
  texts.resize(4);
  zarn::ResourceOptions options{texts[0], texts[1], texts[2], texts[3]};
  CheckCreationPlan(options);
  CheckResourcePlan(options);
  return 0;
}
