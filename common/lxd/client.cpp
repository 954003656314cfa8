/*
 * Picks the client program from the host's setting or, without one, from one look at the disk.
 * Client joins the two steps and keeps their outcome; ClientName turns its failure into a usable
 * name.
 */
#include "common/lxd/client.h"

#include <sys/stat.h>

#include "common/host/host_paths.h"

namespace zarn::lxd {
namespace {

constexpr ClientProgram kLxc{.path = kLxcPath, .name = kLxcName, .incus = false};
constexpr ClientProgram kIncus{.path = kIncusPath, .name = kIncusName, .incus = true};

}  // namespace

ClientProgram ClientFor(std::optional<LxdClient> setting, const std::string& lxc_path) {
  if (!setting) {
    struct stat info {};
    // Just existence counts here: whether the file can be run is not looked at.
    setting = ::stat(lxc_path.c_str(), &info) == 0 ? LxdClient::kLxc : LxdClient::kIncus;
  }
  return *setting == LxdClient::kIncus ? kIncus : kLxc;
}

Result<ClientProgram> Client() {
  // A settings error is kept too, so later calls return it without reading the settings again.
  static std::optional<Result<ClientProgram>> cached;
  if (!cached) {
    auto settings = HostSettings();
    if (settings) {
      cached = ClientFor(settings->lxd_client, kLxcPath);
    } else {
      cached = std::unexpected(settings.error());
    }
  }
  return *cached;
}

std::string_view ClientName() {
  auto client = Client();
  return client ? client->name : ClientFor(std::nullopt, kLxcPath).name;
}

}  // namespace zarn::lxd
