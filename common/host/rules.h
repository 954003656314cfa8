// The rules that outside input must pass: container names, IPv4 addresses
// and DID patterns. Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

bool ContainerNameVal(std::string_view name);
// A dotted-decimal IPv4 address and nothing else (no blanks, no leading
// zeros, no other notation).
bool IPv4Val(std::string_view address);
bool DIDPatternVal(std::string_view pattern);
// The address of a dispatcher destination as the tool writes it
// ("sip:A:5060" with an IPv4 address A); "" for any other.
std::string DestinationAddress(std::string_view destination);
// A cluster member's name: a host name of labels of 1 to 63 letters, digits
// and hyphens, separated by dots, no label beginning or ending with a hyphen.
bool MemberNameVal(std::string_view name);

// How a dialplan rule matches (its match_op): 0 the number itself, 2 a
// shell-style pattern (what did import writes), anything else (1, a regular
// expression) is not sampled.
enum class MatchKind { kExact, kShell, kOther };
// A number the rule matches, "" when none can be given: for a pattern, its
// literal characters, "?" as 0, a bracket as its first digit that it
// admits, "*" as nothing; confirmed with fnmatch(3), the matcher Kamailio's
// dialplan uses.
std::string SampleNumber(std::string_view match_exp, MatchKind kind);

}  // namespace zarn
