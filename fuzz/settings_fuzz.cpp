// The settings file and the cluster's JSON answers: never a crash or an
// exception, and whatever the settings parser accepts is a value the tool
// can pass on as one word (an interface name, a storage pool name) with no
// part of a comment in it, while every refusal names the file and a line
// of it.
#include <string>
#include <string_view>

#include "common/host/settings.h"
#include "common/lxd/cluster.h"
#include "common/lxd/listing.h"
#include "fuzz/fuzz_util.h"

namespace {

using zarn::fuzz::Show;

bool OneWord(std::string_view value) {
  for (unsigned char c : value) {
    if (c <= ' ' || c == '/' || c == '#' || c >= 0x7f) {
      return false;
    }
  }
  return !value.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(zarn::fuzz::AsText(data, size));

  auto settings = zarn::ParseSettings(text, "/etc/zarn-lxc/zarn-lxc.conf");
  if (settings) {
    CHECK(OneWord(settings->proxy_interface) && settings->proxy_interface.size() <= 15,
          "interface {} from {}", Show(settings->proxy_interface), Show(text));
    CHECK(OneWord(settings->storage_pool) && settings->storage_pool.find('=') == std::string::npos,
          "pool {} from {}", Show(settings->storage_pool), Show(text));
  } else {
    CHECK(settings.error().message.starts_with("/etc/zarn-lxc/zarn-lxc.conf:"), "error {} for {}",
          Show(settings.error().message), Show(text));
  }

  auto members = zarn::ParseClusterList(text);
  if (members) {
    for (const auto& member : *members) {
      CHECK(!member.name.empty(), "a member without a name from {}", Show(text));
    }
  }
  (void)zarn::ParseMemberFreeMemory(text);
  static const zarn::IPv4Network kNetwork{0x0a000301, 24};  // 10.0.3.1/24
  auto containers = zarn::lxd::ParseLxdList(text, kNetwork);
  if (containers) {
    for (const auto& container : *containers) {
      CHECK(!container.name.empty() && container.location != "none", "container from {}",
            Show(text));
      CHECK(container.address.empty() || kNetwork.Contains(container.address),
            "an address outside the network from {}", Show(text));
    }
  }
  return 0;
}
