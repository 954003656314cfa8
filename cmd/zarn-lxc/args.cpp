/*
 * Turns a bad command-line argument into an error before a handler acts on it. Each check returns
 * an empty Status for a good value and otherwise a message that quotes the value and states the
 * rule. The name and address rules themselves sit in shared predicates; only the image rule is
 * written out here.
 */
#include "cmd/zarn-lxc/args.h"

#include <arpa/inet.h>

#include "common/common.h"

namespace zarn {

Status CheckContainerNames(const cli::Args& args, std::initializer_list<size_t> positions) {
  for (size_t position : positions) {
    // A position beyond the arguments given is skipped, so optional ones can be listed; counting
    // arguments stays with the caller.
    if (position < args.size() && !ContainerNameVal(args[position])) {
      return failf(
          "invalid container name {}: a name has 1 to 64 letters, digits and hyphens, begins "
          "with a letter and ends with a letter or a digit",
          cli::Quote(args[position]));
    }
  }
  return {};
}

Status CheckImage(const std::string& image) {
  if (image.empty() || image.starts_with('-')) {
    return failf("invalid image name {}: it must not be empty or begin with \"-\"",
                 cli::Quote(image));
  }
  return {};
}

Status CheckIPv4(const std::string& address) {
  // inet_pton takes exactly four dotted decimal numbers of 0..255, nothing
  // else: no blanks, no newline, no octal or hexadecimal forms.
  if (!IPv4Val(address)) {
    return failf(
        "invalid container IP {}: expected a dotted-decimal IPv4 address such as 10.0.3.15",
        cli::Quote(address));
  }
  return {};
}

Status CheckMemberName(const std::string& member) {
  if (!MemberNameVal(member)) {
    return failf(
        "invalid member name {}: a member name is a host name, labels of 1 to 63 letters, "
        "digits and hyphens separated by dots, none beginning or ending with a hyphen",
        cli::Quote(member));
  }
  return {};
}

}  // namespace zarn
