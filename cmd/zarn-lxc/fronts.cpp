#include "cmd/zarn-lxc/fronts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fronts/fronts.h"
#include "common/host/run_state.h"
#include "common/host/settings.h"
#include "common/tenant/inventory.h"

namespace zarn {
namespace {

// More than any request a front sends (its sites are a few hundred bytes
// each).
constexpr size_t kLargestRequest = 64 << 20;

Result<std::string> ReadStandardInput() {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() > kLargestRequest) {
        return fail("the request on standard input is too large");
      }
    } else if (n == 0) {
      return text;
    } else if (errno != EINTR) {
      return failf("read standard input: {}", std::strerror(errno));
    }
  }
}

}  // namespace

Status runSync(const cli::Args& /*args*/, const cli::OptionValues& /*options*/) {
  // These changes are another front's: they go back to no one.
  StopNotingFrontChanges();
  TRY_ASSIGN(const std::string text, ReadStandardInput());
  TRY_ASSIGN(const SyncRequest request, ParseSyncRequest(text));
  return ApplySyncRequest(request);
}

Status runFrontState(const cli::Args& /*args*/, const cli::OptionValues& /*options*/) {
  StopNotingFrontChanges();
  TRY_ASSIGN(const std::string text, ReadStandardInput());
  TRY_ASSIGN(const auto request, inventory::ParseFrontStateRequest(text));
  TRY_ASSIGN(const auto state, inventory::GatherThisFront(request));
  const std::string out = inventory::FormatFrontState(state);
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail("write standard output failed");
  }
  return {};
}

void AddFrontCommands(cli::Command& root) {
  root.Add({.use = "sync",
            .short_help = "Make another front's changes on this front (run by the tool itself)",
            .exact_args = 0,
            .run = runSync,
            .hidden = true});
  root.Add({.use = "front-state",
            .short_help = "What this front's Kamailio and Apache hold (run by the tool itself)",
            .exact_args = 0,
            .run = runFrontState,
            .hidden = true});
}

void TellOtherFrontsAfterEachCommand(cli::Command& command) {
  for (auto& child : command.children) {
    TellOtherFrontsAfterEachCommand(*child);
  }
  if (!command.run || command.group) {
    return;
  }
  command.run = [inner = std::move(command.run)](const cli::Args& args,
                                                 const cli::OptionValues& options) -> Status {
    // A host that the settings do not make one of the fronts would change
    // what the fronts share without telling them: nothing runs there. (A
    // settings file that cannot be read is the command's own concern.)
    if (auto settings = HostSettings(); settings && !settings->fronts.empty()) {
      TRY(OtherFronts());
    }
    Status status = inner(args, options);
    KeepFrontFailures(FlushFronts());
    return WithFrontFailures(std::move(status), TakeFrontFailures());
  };
}

}  // namespace zarn
