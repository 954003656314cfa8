/*
 * Checks names, addresses and dial patterns by their form alone, and derives sample values from
 * routing rules. The checks return a plain bool and leave the error text to the caller.
 * SampleNumber builds a number that a match expression accepts, and an empty string means that
 * none was found.
 */
#include "common/host/rules.h"

#include <arpa/inet.h>
#include <fnmatch.h>
#include <netinet/in.h>

#include <string>

#include <re2/re2.h>

namespace zarn {

namespace {

// Latin-1 keeps the case-insensitive match to the ASCII letters: under UTF-8
// the Kelvin sign and the long s would fold into it.
RE2::Options RuleOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace

bool ContainerNameVal(std::string_view name) {
  // One letter, up to 62 middle characters and a final letter or digit make at most 64 characters,
  // and a hyphen can never come last. RE2's $ matches only at the very end here, so a trailing
  // newline is refused.
  static const RE2 rule(R"((?i)^[a-z](?:[a-z0-9\-]{0,62}[a-z0-9])?$)", RuleOptions());
  return RE2::PartialMatch(name, rule);
}

bool IPv4Val(std::string_view address) {
  in_addr parsed{};
  const std::string copy(address);
  // inet_pton stops at the first NUL, so text after an embedded one would go unnoticed without the
  // search.
  return copy.find('\0') == std::string::npos && ::inet_pton(AF_INET, copy.c_str(), &parsed) == 1;
}

bool DIDPatternVal(std::string_view pattern) {
  // Only the characters are checked, not their arrangement: an unclosed "[1" passes.
  static const RE2 rule(R"(^[0-9?*,^\]\[-]+$)", RuleOptions());
  return RE2::PartialMatch(pattern, rule);
}

bool MemberNameVal(std::string_view name) {
  if (name.empty() || name.size() > 253) {
    return false;
  }
  while (true) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) {
        return false;
      }
    }
    // The last label has been checked by now. A trailing dot leaves an empty label for the next
    // turn, which refuses it.
    if (dot == std::string_view::npos) {
      return true;
    }
    name.remove_prefix(dot + 1);
  }
}

// A shell pattern is turned into a number piece by piece: "0[!0-4]?*" gives "0", then "5" as the
// first digit the set accepts, then "0" for the question mark and nothing for the star, so "050".
std::string SampleNumber(std::string_view match_exp, MatchKind kind) {
  std::string pattern(match_exp);
  if (pattern.empty() || pattern.find('\0') != std::string::npos) {
    return "";
  }
  if (kind == MatchKind::kExact) {
    return pattern;
  }
  if (kind != MatchKind::kShell) {
    return "";
  }
  std::string number;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*') {
      continue;
    }
    if (c == '?') {
      number += '0';
      continue;
    }
    if (c == '[') {
      // A "]" right after the opening (or its negation) belongs to the set.
      size_t end = i + 1;
      if (end < pattern.size() && (pattern[end] == '!' || pattern[end] == '^')) {
        ++end;
      }
      if (end < pattern.size() && pattern[end] == ']') {
        ++end;
      }
      end = pattern.find(']', end);
      if (end != std::string::npos) {
        const std::string set = pattern.substr(i, end - i + 1);
        // Digits are tried first; the set's own characters follow for sets without digits, so
        // "[ab]" yields "a".
        std::string candidates = "0123456789" + set;
        char chosen = 0;
        for (char candidate : candidates) {
          const char one[2] = {candidate, '\0'};
          if (candidate != 0 && ::fnmatch(set.c_str(), one, 0) == 0) {
            chosen = candidate;
            break;
          }
        }
        if (chosen == 0) {
          return "";
        }
        number += chosen;
        i = end;
        continue;
      }
    }
    // An ordinary character stands for itself, and so does a "[" that is never closed.
    number += c;
  }
  if (number.empty()) {
    number.push_back('0');  // only stars: any number
  }
  // The whole is matched again because the pieces ignore escapes: "1\*" builds "1\", which the
  // pattern does not match.
  if (::fnmatch(pattern.c_str(), number.c_str(), 0) != 0) {
    return "";
  }
  return number;
}

std::string DestinationAddress(std::string_view destination) {
  if (!destination.starts_with("sip:") || !destination.ends_with(":5060")) {
    return "";
  }
  destination.remove_prefix(4);
  destination.remove_suffix(5);
  return IPv4Val(destination) ? std::string(destination) : "";
}

}  // namespace zarn
