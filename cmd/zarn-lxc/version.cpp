#include "cmd/zarn-lxc/version.h"

#include <chrono>

#include <fmt/format.h>

#include "common/host/db.h"
#include "common/host/system.h"
#include "common/kamailio/loaded.h"
#include "common/lxd/client.h"
#include "common/lxd/instance.h"
#include "common/util/text.h"
#include "common/util/version.h"

namespace zarn {
namespace {

// Each program answers its version at once; one that has not in this time
// is shown as not answering.
constexpr std::chrono::seconds kAnswerTime{10};

// One line: "NAME: VALUE". What is not found says so; what does not answer
// gives the first line of why, in parentheses after "unknown".
std::string Line(std::string_view name, const Result<std::string>& value) {
  if (value && !value->empty()) {
    return fmt::format("{}: {}\n", name, EscapeControl(*value));
  }
  if (value) {
    return fmt::format("{}: unknown (no version given)\n", name);
  }
  const std::string_view why = TrimSpace(value.error().message);
  if (why == lxd::kClientNotFound || why == kamailio::kKamailioNotFound) {
    return fmt::format("{}: not found\n", name);
  }
  return fmt::format("{}: unknown ({})\n", name,
                     EscapeControl(TrimSpace(why.substr(0, why.find('\n')))));
}

Status runVersion(const cli::Args& /*args*/, const cli::OptionValues& /*options*/) {
  std::string text = fmt::format("zarn-lxc: {}\n", ToolVersion());
  const auto client = lxd::Versions(kAnswerTime);
  auto part = [&](std::string lxd::ClientVersions::*member) -> Result<std::string> {
    if (!client) {
      return std::unexpected(client.error());
    }
    return (*client).*member;
  };
  text += Line(fmt::format("{} client", lxd::ClientName()), part(&lxd::ClientVersions::client));
  text += Line(fmt::format("{} server", lxd::ClientName()), part(&lxd::ClientVersions::server));
  text += Line("kamailio", kamailio::KamailioVersion(kAnswerTime));
  text += Line("mariadb", DatabaseServerVersion());
  Sys().Print(text);
  return {};
}

}  // namespace

void AddVersionCommand(cli::Command& root) {
  root.Add({.use = "version",
            .short_help =
                "Show the versions of the tool, the LXD client and server, Kamailio and MariaDB",
            .long_help =
                "Show the tool's version and those of the programs it uses, one line each:\n"
                "the LXD client and its server, Kamailio, and the MariaDB server the tool's\n"
                "database connection reaches. What is not installed shows \"not found\"; what\n"
                "does not answer shows \"unknown\" and why. Always exits 0.",
            .exact_args = 0,
            .run = runVersion});
}

}  // namespace zarn
