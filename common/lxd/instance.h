// What the tool asks of LXD about its containers, one call of the client
// each (LXD's or Incus's, as client.h says; the calls are written here as
// LXD's "lxc" takes them, and Incus's take the same words but where said):
// status queries, power, creation and configuration, names and deletion,
// snapshots, exports and imports, files, and a network's keys and leases.
// Queries and the two pushes the host paths name run the client by its full
// path, every other call by its name ("lxc", "incus") through PATH
// (common/host/host_paths.h). What a failure's error holds is said with each
// call: LXD's standard error, both of its streams as written, or the run's
// own error (its exit status) where nothing is captured; every call fails
// with the settings' error when they cannot be read. The listing of
// containers is listing.h's; the cluster's members and moves, cluster.h's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/util/result.h"

namespace zarn::lxd {

// What of the client's output a failure's error holds: nothing (the run's
// own error), its standard error, or both streams as written.
enum class Said { kNothing, kStderr, kBoth };

// ---- Status queries ----

// "lxc list -c s4 --format csv ^NAME$": one container's status line as
// printed (ParseStatusLine reads it); the error is the run's own.
Result<std::string> StatusLine(const std::string& name);
// "lxc list -c n --format csv": the names of the containers LXD lists; the
// error is the listing's exit status alone.
Result<std::vector<std::string>> Names();
// The same names; when LXD cannot list them, the error is LXD's own
// message ("lxc list: Error: ..."), asked for with a second listing.
Result<std::vector<std::string>> NamesOrWhyNot();

// ---- Power ----

// "lxc start NAME", "lxc stop NAME": both streams.
Status Start(const std::string& name);
Status Stop(const std::string& name);
// "lxc stop --force NAME": nothing captured.
Status ForceStop(const std::string& name);
// "lxc restart NAME": standard error.
Status Restart(const std::string& name);
// "lxc exec NAME -- COMMAND...": whether the command exits 0 (a container
// that does not run fails it too); nothing captured.
Status Exec(const std::string& name, const std::vector<std::string>& command);

// ---- Creation and configuration (standard error unless said) ----

// "lxc init IMAGE NAME OPTION... [--target MEMBER]": a stopped container,
// on a cluster on `target` ("": where LXD's scheduler places it).
Status Init(const std::string& image, const std::string& name,
            const std::vector<std::string>& options, const std::string& target);
// "lxc config set NAME KEY VALUE", "lxc config unset NAME KEY".
Status ConfigSet(const std::string& name, const std::string& key, const std::string& value);
Status ConfigUnset(const std::string& name, const std::string& key, Said said = Said::kStderr);
// "lxc config get NAME KEY": the value without its line end; the error is
// the run's own.
Result<std::string> ConfigGet(const std::string& name, const std::string& key);
// "lxc config device get NAME DEVICE KEY": as ConfigGet.
Result<std::string> DeviceGet(const std::string& name, const std::string& device,
                              const std::string& key);
// "lxc config device add NAME DEVICE TYPE KEY=VALUE...".
Status DeviceAdd(const std::string& name, const std::string& device, const std::string& type,
                 const std::vector<std::string>& settings);
// "lxc config device set NAME DEVICE SETTING..." (KEY VALUE, or
// KEY=VALUE...) on the container's own device, and "lxc config device
// override NAME DEVICE KEY=VALUE...", which makes a device of its profile
// its own with these keys.
Status DeviceSet(const std::string& name, const std::string& device,
                 const std::vector<std::string>& settings);
Status DeviceOverride(const std::string& name, const std::string& device,
                      const std::vector<std::string>& settings);
// "lxc profile device get PROFILE DEVICE KEY": as ConfigGet.
Result<std::string> ProfileDeviceGet(const std::string& profile, const std::string& device,
                                     const std::string& key);

// ---- Names, deletion, snapshots, exports (standard error unless said) ----

// "lxc rename FROM TO".
Status Rename(const std::string& from, const std::string& to, Said said = Said::kStderr);
// "lxc delete NAME": a stopped container (never a snapshot: Incus's client
// refuses NAME/SNAPSHOT).
Status Delete(const std::string& name);
// "lxc snapshot NAME SNAPSHOT"; Incus's "incus snapshot create NAME
// SNAPSHOT".
Status Snapshot(const std::string& name, const std::string& snapshot);
// A snapshot's deletion: "lxc delete NAME/SNAPSHOT"; Incus's "incus
// snapshot delete NAME SNAPSHOT". A snapshot that is not there fails it,
// with an error that says "not found".
Status DeleteSnapshot(const std::string& name, const std::string& snapshot);
// "lxc copy NAME/SNAPSHOT COPY -c KEY=VALUE": a container of the snapshot,
// with one key of its configuration set.
Status CopySnapshot(const std::string& name, const std::string& snapshot, const std::string& copy,
                    std::string_view key, const std::string& value);
// "lxc export NAME PATH --instance-only --compression gzip": gzip whatever
// the server's backups.compression_algorithm, which is what an import reads.
Status Export(const std::string& name, const std::string& path);
// "lxc import FILE NAME".
Status Import(const std::string& file, const std::string& name);

// ---- Files (nothing captured unless said) ----

// "lxc file push FILE NAME/etc/hostname" (the client by its full path):
// both streams.
Status PushHostName(const std::string& file, const std::string& name);
// "lxc file push FILE NAME/..." to the PBX's proxy settings file (the client
// by its full path).
Status PushProxySettings(const std::string& file, const std::string& name);
// "lxc file push FILE NAME/PATH", "lxc file pull NAME/PATH DIRECTORY".
Status PushFile(const std::string& file, const std::string& name, std::string_view path);
Status PullFile(const std::string& name, std::string_view path, const std::string& directory);

// ---- Networks (the run's own error) ----

// "lxc network get NETWORK KEY": the value without its line end ("" when
// not set).
Result<std::string> NetworkGet(const std::string& network, const std::string& key);
// "lxc network list-leases NETWORK --format json" as printed (ParseLeases
// reads it).
Result<std::string> NetworkLeases(const std::string& network);

}  // namespace zarn::lxd
