/*
 * Builds the argument list for each container operation and runs it with the client the host uses.
 * Most operations go through Call, which gives back a status, or Value, which gives back a trimmed
 * line; `Said` picks how much of the client's output a failure carries. Those two run the client
 * by name through PATH, while the listings and two of the file pushes use its full path. Snapshots
 * are where the arguments depend on which client it is. No state is kept here between calls.
 */
#include "common/lxd/instance.h"

#include <fmt/format.h>

#include "common/common.h"
#include "common/host/host_paths.h"
#include "common/lxd/client.h"
#include "common/util/text.h"

namespace zarn::lxd {
namespace {

// A call of the client through PATH, its failure holding what `said` names.
Status Call(const std::vector<std::string>& args, Said said = Said::kStderr) {
  // Settings that cannot be read end the call here, before any command is run.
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
  // Trimming takes off the newline that ends the client's line, so callers can compare the value
  // directly.
  return std::string(TrimSpace(run.output));
}

std::vector<std::string> StatusArgs(const std::string& name) {
  // The client takes the name as a regular expression: without ^ and $, `t1` would list `t10` as
  // well. The columns are the state and the IPv4 addresses.
  return {"list", "-c", "s4", "--format", "csv", "^" + name + "$"};
}

// Shared by the listing and its second run for the error, so that both ask the same thing.
std::vector<std::string> NamesArgs() {
  return {"list", "-c", "n", "--format", "csv"};
}

}  // namespace

Result<std::string> StatusLine(const std::string& name) {
  TRY_ASSIGN(const ClientProgram client, Client());
  auto run = runCommand(client.path, StatusArgs(name));
  TRY(run.status);
  // The output is handed on as printed, its newline included, unlike what Value returns.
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
  // `words` points into the error held by `again`, which therefore has to outlive the message
  // built below. If the second run succeeds or says nothing, `words` is empty and the first
  // error's message is used.
  const std::string_view words = again ? "" : TrimSpace(again.error().message);
  return failf("{} list: {}", client.name, words.empty() ? names.error().message : words);
}

Status Start(const std::string& name) {
  return Call({"start", name}, Said::kBoth);
}

Status Stop(const std::string& name) {
  return Call({"stop", name}, Said::kBoth);
}

Status ForceStop(const std::string& name) {
  return Call({"stop", "--force", name}, Said::kNothing);
}

Status Restart(const std::string& name) {
  return Call({"restart", name});
}

Status Exec(const std::string& name, const std::vector<std::string>& command) {
  // `--` ends the client's own options, so that in `exec t1 -- ls -l` the `-l` goes to `ls` and
  // not to the client.
  std::vector<std::string> args{"exec", name, "--"};
  args.insert(args.end(), command.begin(), command.end());
  return Call(args, Said::kNothing);
}

Status Init(const std::string& image, const std::string& name,
            const std::vector<std::string>& options, const std::string& target) {
  std::vector<std::string> args{"init", image, name};
  args.insert(args.end(), options.begin(), options.end());
  // An empty target leaves the flag out, and the placing to the server; a single host has no
  // member to name.
  if (!target.empty()) {
    args.insert(args.end(), {"--target", target});
  }
  return Call(args);
}

Status ConfigSet(const std::string& name, const std::string& key, const std::string& value) {
  return Call({"config", "set", name, key, value});
}

Status ConfigUnset(const std::string& name, const std::string& key, Said said) {
  return Call({"config", "unset", name, key}, said);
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
  return Call(args);
}

namespace {

// Setting and overriding take the same arguments after the verb. The difference lies in the
// client: `override` copies a device inherited from a profile into the container, with the
// settings given, while `set` changes one the container has itself.
Status DeviceKeys(const char* verb, const std::string& name, const std::string& device,
                  const std::vector<std::string>& settings) {
  std::vector<std::string> args{"config", "device", verb, name, device};
  args.insert(args.end(), settings.begin(), settings.end());
  return Call(args);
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
  return Call({"rename", from, to}, said);
}

Status Delete(const std::string& name) {
  return Call({"delete", name});
}

Status Snapshot(const std::string& name, const std::string& snapshot) {
  TRY_ASSIGN(const ClientProgram client, Client());
  // Incus has a `snapshot` command with verbs of its own; LXD's takes the container right after
  // `snapshot`, so `create` would be read as a container's name.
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
  // LXD deletes snapshots with the command that deletes containers. The part after the slash makes
  // the difference: `t1/s1` is a snapshot, `t1` the container itself.
  return Call({"delete", name + "/" + snapshot});
}

Status CopySnapshot(const std::string& name, const std::string& snapshot, const std::string& copy,
                    std::string_view key, const std::string& value) {
  // The key is set as part of the copy, so the new container has it from the start and there is no
  // moment when it exists without it.
  return Call({"copy", name + "/" + snapshot, copy, "-c", fmt::format("{}={}", key, value)});
}

Status Export(const std::string& name, const std::string& path) {
  // `--instance-only` leaves the container's snapshots out of the archive.
  return Call({"export", name, path, "--instance-only", "--compression", "gzip"});
}

Status Import(const std::string& file, const std::string& name) {
  return Call({"import", file, name});
}

Status PushHostName(const std::string& file, const std::string& name) {
  TRY_ASSIGN(const ClientProgram client, Client());
  // The client splits its target at the first slash, container before and path after, so the path
  // has to begin with one. Here a failure carries the client's output; PushProxySettings runs
  // quietly.
  return runCommandCombined(client.path, {"file", "push", file, name + std::string(kHostnamePath)});
}

Status PushProxySettings(const std::string& file, const std::string& name) {
  TRY_ASSIGN(const ClientProgram client, Client());
  return runCommandQuiet(client.path,
                         {"file", "push", file, name + std::string(kProxySettingsPath)});
}

Status PushFile(const std::string& file, const std::string& name, std::string_view path) {
  // The path is joined to the name as it is: `t1` and `/etc/hosts` give `t1/etc/hosts`, while a
  // path without its leading slash would run into the container's name.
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
  // The JSON is returned unparsed, so a caller has to deal with text that is not what it expects.
  return std::move(run.output);
}

}  // namespace zarn::lxd
