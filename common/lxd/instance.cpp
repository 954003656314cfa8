#include "common/lxd/instance.h"

#include <fmt/format.h>

#include "common/common.h"
#include "common/host/audit.h"
#include "common/host/host_paths.h"
#include "common/host/system.h"
#include "common/lxd/client.h"
#include "common/util/text.h"

namespace zarn::lxd {
namespace {

// A call of the client through PATH, its failure holding what `said` names.
Status Call(const std::vector<std::string>& args, Said said = Said::kStderr) {
  TRY_ASSIGN(const ClientProgram client, Client());
  switch (said) {
    case Said::kNothing:
      return runCommandQuiet(client.name, args);
    case Said::kBoth:
      return runCommandCombined(client.name, args);
    case Said::kStderr:
      break;
  }
  return runCommandStderr(client.name, args);
}

// A value the client prints on a line of its own, read through PATH.
Result<std::string> Value(const std::vector<std::string>& args) {
  TRY_ASSIGN(const ClientProgram client, Client());
  auto run = runCommand(client.name, args);
  TRY(run.status);
  return std::string(TrimSpace(run.output));
}

std::vector<std::string> StatusArgs(const std::string& name) {
  return {"list", "-c", "s4", "--format", "csv", "^" + name + "$"};
}

std::vector<std::string> NamesArgs() {
  return {"list", "-c", "n", "--format", "csv"};
}

}  // namespace

Result<std::string> StatusLine(const std::string& name) {
  TRY_ASSIGN(const ClientProgram client, Client());
  auto run = runCommand(client.path, StatusArgs(name));
  TRY(run.status);
  return std::move(run.output);
}

Result<std::vector<std::string>> Names() {
  TRY_ASSIGN(const ClientProgram client, Client());
  auto run = runCommand(client.path, NamesArgs());
  TRY(run.status);
  return Fields(run.output);
}

Result<std::vector<std::string>> NamesOrWhyNot() {
  TRY_ASSIGN(const ClientProgram client, Client());
  auto names = Names();
  if (names) {
    return names;
  }
  // The listing's standard error, where LXD says why, was not read.
  auto again = runCommandStderr(client.path, NamesArgs());
  const std::string_view words = again ? "" : TrimSpace(again.error().message);
  return failf("{} list: {}", client.name, words.empty() ? names.error().message : words);
}

Status Start(const std::string& name) {
  return audit::NoteIfDone(Call({"start", name}, Said::kBoth), "container " + name + " started");
}

Status Stop(const std::string& name) {
  return audit::NoteIfDone(Call({"stop", name}, Said::kBoth), "container " + name + " stopped");
}

Status ForceStop(const std::string& name) {
  return audit::NoteIfDone(Call({"stop", "--force", name}, Said::kNothing),
                           "container " + name + " stopped");
}

Status Restart(const std::string& name) {
  return audit::NoteIfDone(Call({"restart", name}), "container " + name + " restarted");
}

Status Exec(const std::string& name, const std::vector<std::string>& command) {
  std::vector<std::string> args{"exec", name, "--"};
  args.insert(args.end(), command.begin(), command.end());
  return Call(args, Said::kNothing);
}

Status Init(const std::string& image, const std::string& name,
            const std::vector<std::string>& options, const std::string& target) {
  std::vector<std::string> args{"init", image, name};
  args.insert(args.end(), options.begin(), options.end());
  if (!target.empty()) {
    args.insert(args.end(), {"--target", target});
  }
  return audit::NoteIfDone(Call(args), "container " + name + " created");
}

Status ConfigSet(const std::string& name, const std::string& key, const std::string& value) {
  // The key, not its value: the line never holds what was given.
  return audit::NoteIfDone(Call({"config", "set", name, key, value}),
                           fmt::format("container {}: {} set", name, key));
}

Status ConfigUnset(const std::string& name, const std::string& key, Said said) {
  return audit::NoteIfDone(Call({"config", "unset", name, key}, said),
                           fmt::format("container {}: {} unset", name, key));
}

Result<std::string> ConfigGet(const std::string& name, const std::string& key) {
  return Value({"config", "get", name, key});
}

Result<std::string> DeviceGet(const std::string& name, const std::string& device,
                              const std::string& key) {
  return Value({"config", "device", "get", name, device, key});
}

Status DeviceAdd(const std::string& name, const std::string& device, const std::string& type,
                 const std::vector<std::string>& settings) {
  std::vector<std::string> args{"config", "device", "add", name, device, type};
  args.insert(args.end(), settings.begin(), settings.end());
  return audit::NoteIfDone(Call(args), fmt::format("container {}: device {} added", name, device));
}

namespace {

Status DeviceKeys(const char* verb, const std::string& name, const std::string& device,
                  const std::vector<std::string>& settings) {
  std::vector<std::string> args{"config", "device", verb, name, device};
  args.insert(args.end(), settings.begin(), settings.end());
  return audit::NoteIfDone(Call(args), fmt::format("container {}: device {} set", name, device));
}

}  // namespace

Status DeviceSet(const std::string& name, const std::string& device,
                 const std::vector<std::string>& settings) {
  return DeviceKeys("set", name, device, settings);
}

Status DeviceOverride(const std::string& name, const std::string& device,
                      const std::vector<std::string>& settings) {
  return DeviceKeys("override", name, device, settings);
}

Result<std::string> ProfileDeviceGet(const std::string& profile, const std::string& device,
                                     const std::string& key) {
  return Value({"profile", "device", "get", profile, device, key});
}

Status Rename(const std::string& from, const std::string& to, Said said) {
  return audit::NoteIfDone(Call({"rename", from, to}, said),
                           fmt::format("container {} renamed to {}", from, to));
}

Status Delete(const std::string& name) {
  return audit::NoteIfDone(Call({"delete", name}), "container " + name + " deleted");
}

Status Snapshot(const std::string& name, const std::string& snapshot) {
  TRY_ASSIGN(const ClientProgram client, Client());
  if (client.incus) {
    return Call({"snapshot", "create", name, snapshot});
  }
  return Call({"snapshot", name, snapshot});
}

Status DeleteSnapshot(const std::string& name, const std::string& snapshot) {
  TRY_ASSIGN(const ClientProgram client, Client());
  if (client.incus) {
    return Call({"snapshot", "delete", name, snapshot});
  }
  return Call({"delete", name + "/" + snapshot});
}

Status CopySnapshot(const std::string& name, const std::string& snapshot, const std::string& copy,
                    std::string_view key, const std::string& value) {
  return Call({"copy", name + "/" + snapshot, copy, "-c", fmt::format("{}={}", key, value)});
}

Status Export(const std::string& name, const std::string& path) {
  return Call({"export", name, path, "--instance-only", "--compression", "gzip"});
}

Status Import(const std::string& file, const std::string& name) {
  return audit::NoteIfDone(Call({"import", file, name}), "container " + name + " imported");
}

Status PushHostName(const std::string& file, const std::string& name) {
  TRY_ASSIGN(const ClientProgram client, Client());
  return audit::NoteIfDone(
      runCommandCombined(client.path, {"file", "push", file, name + std::string(kHostnamePath)}),
      fmt::format("container {}: {} written", name, kHostnamePath));
}

Status PushProxySettings(const std::string& file, const std::string& name) {
  TRY_ASSIGN(const ClientProgram client, Client());
  return runCommandQuiet(client.path,
                         {"file", "push", file, name + std::string(kProxySettingsPath)});
}

Status PushFile(const std::string& file, const std::string& name, std::string_view path) {
  return Call({"file", "push", file, name + std::string(path)}, Said::kNothing);
}

Status PullFile(const std::string& name, std::string_view path, const std::string& directory) {
  return Call({"file", "pull", name + std::string(path), directory}, Said::kNothing);
}

Result<std::string> NetworkGet(const std::string& network, const std::string& key) {
  return Value({"network", "get", network, key});
}

Result<std::string> NetworkLeases(const std::string& network) {
  TRY_ASSIGN(const ClientProgram client, Client());
  auto run = runCommand(client.name, {"network", "list-leases", network, "--format", "json"});
  TRY(run.status);
  return std::move(run.output);
}

ClientVersions ParseVersions(std::string_view output) {
  ClientVersions versions;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    const std::string_view line = TrimSpace(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.starts_with("Client version:")) {
      versions.client = std::string(TrimSpace(line.substr(line.find(':') + 1)));
    } else if (line.starts_with("Server version:")) {
      versions.server = std::string(TrimSpace(line.substr(line.find(':') + 1)));
    }
  }
  return versions;
}

Result<ClientVersions> Versions(std::chrono::seconds time_limit) {
  TRY_ASSIGN(const ClientProgram client, Client());
  if (!LookPath(client.name)) {
    return fail(std::string(kClientNotFound));
  }
  auto runs = Sys().RunAll({{.program = client.name,
                             .args = {"version"},
                             .capture = Capture::kStdout,
                             .time_limit = time_limit}});
  TRY(runs.front().status);
  return ParseVersions(runs.front().output);
}

}  // namespace zarn::lxd
