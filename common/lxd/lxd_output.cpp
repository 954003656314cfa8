#include "common/lxd/lxd_output.h"

#include <string_view>

#include "common/util/text.h"

namespace zarn {

Result<ContainerStatus> ParseStatusLine(const std::string& output) {
  size_t comma = output.find(',');
  if (comma == std::string::npos) {
    return fail("container not found");
  }
  ContainerStatus status;
  status.state = output.substr(0, comma);
  size_t end = output.find(',', comma + 1);
  std::string_view second = std::string_view(output).substr(
      comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1);
  if (second.size() <= 1) {
    return status;
  }
  // A container with two addresses gets them CSV-quoted over two lines:
  // "10.0.3.2 (eth0)\n10.0.3.3 (eth0)". The address is the first one.
  if (second.front() == '"') {
    second.remove_prefix(1);
  }
  auto words = Fields(second);
  if (!words.empty()) {
    status.address = words.front();
    if (status.address.ends_with('"')) {
      status.address.pop_back();
    }
    // A quote anywhere else is no address LXD reports.
    if (status.address.find('"') != std::string::npos) {
      status.address.clear();
    }
  }
  return status;
}

}  // namespace zarn
