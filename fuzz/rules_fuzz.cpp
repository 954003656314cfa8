// The input rules for outside text: the container-name rule, the DID-pattern
// rule and the container address check, each compared with a plain
// byte-by-byte statement of what it must accept.
#include <string>
#include <string_view>

#include "cmd/zarn-lxc/args.h"
#include "common/host/rules.h"
#include "common/util/cli.h"
#include "fuzz/fuzz_util.h"

namespace {

using zarn::fuzz::Show;

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// 1 to 64 bytes of ASCII letters, digits and hyphens; a letter first; no
// hyphen last. Nothing else, not even a trailing newline or a letter that
// folds to an ASCII one.
bool ExpectedName(std::string_view name) {
  if (name.empty() || name.size() > 64 || !IsAsciiLetter(name.front()) || name.back() == '-') {
    return false;
  }
  for (char c : name) {
    if (!IsAsciiLetter(c) && !IsDigit(c) && c != '-') {
      return false;
    }
  }
  return true;
}

// One or more of the digits and ? * , ^ ] [ -
bool ExpectedPattern(std::string_view pattern) {
  if (pattern.empty()) {
    return false;
  }
  for (char c : pattern) {
    if (!IsDigit(c) && std::string_view("?*,^][-").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Four decimal numbers of 0..255 joined by dots, without leading zeros,
// signs or anything around them.
bool ExpectedIPv4(std::string_view address) {
  int parts = 0;
  while (true) {
    size_t digits = 0;
    while (digits < address.size() && IsDigit(address[digits])) {
      ++digits;
    }
    if (digits == 0 || digits > 3 || (digits > 1 && address[0] == '0')) {
      return false;
    }
    if (std::stoi(std::string(address.substr(0, digits))) > 255) {
      return false;
    }
    address.remove_prefix(digits);
    if (++parts == 4) {
      return address.empty();
    }
    if (address.empty() || address[0] != '.') {
      return false;
    }
    address.remove_prefix(1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(zarn::fuzz::AsText(data, size));

  const bool name_ok = zarn::ContainerNameVal(text);
  CHECK(name_ok == ExpectedName(text), "ContainerNameVal({}) = {}", Show(text), name_ok);
  auto checked = zarn::CheckContainerNames({"img", text}, {1});
  CHECK(checked.has_value() == name_ok, "CheckContainerNames disagrees on {}", Show(text));
  if (!checked) {
    // The message quotes the name, so an operator sees control bytes.
    const std::string& message = checked.error().message;
    CHECK(message.find(zarn::cli::Quote(text)) != std::string::npos &&
              zarn::fuzz::ValidUtf8(message) && message.find('\n') == std::string::npos,
          "name error {}", Show(message));
  }

  const bool pattern_ok = zarn::DIDPatternVal(text);
  CHECK(pattern_ok == ExpectedPattern(text), "DIDPatternVal({}) = {}", Show(text), pattern_ok);

  // A member name: dot-separated labels of 1 to 63 letters, digits and
  // hyphens, no hyphen at a label's ends, 253 bytes at most.
  bool member_expected = !text.empty() && text.size() <= 253;
  for (size_t begin = 0; member_expected && begin <= text.size();) {
    size_t end = text.find('.', begin);
    std::string_view label = std::string_view(text).substr(begin, end - begin);
    member_expected =
        !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-';
    for (char c : label) {
      member_expected = member_expected && (IsAsciiLetter(c) || IsDigit(c) || c == '-');
    }
    if (end == std::string::npos) {
      break;
    }
    begin = end + 1;
  }
  const bool member_ok = zarn::MemberNameVal(text);
  CHECK(member_ok == member_expected, "MemberNameVal({}) = {}", Show(text), member_ok);

  const bool ip_ok = zarn::CheckIPv4(text).has_value();
  CHECK(ip_ok == ExpectedIPv4(text), "CheckIPv4({}) = {}", Show(text), ip_ok);
  return 0;
}
