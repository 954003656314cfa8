// The rules that outside input must pass: container names, IPv4 addresses
// and DID patterns. Pure functions, no I/O.
#pragma once

#include <string_view>

namespace zarn {

bool ContainerNameVal(std::string_view name);
// A dotted-decimal IPv4 address and nothing else (no blanks, no leading
// zeros, no other notation).
bool IPv4Val(std::string_view address);
bool DIDPatternVal(std::string_view pattern);
// A cluster member's name: a host name of labels of 1 to 63 letters, digits
// and hyphens, separated by dots, no label beginning or ending with a hyphen.
bool MemberNameVal(std::string_view name);

}  // namespace zarn
