// Containers as the tool runs them through LXD (common/lxd/): status, power
// control, creation, resource limits and disk quota.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/host/host.h"
#include "common/kamailio/tenant_table.h"
#include "common/lxd/listing.h"
#include "common/lxd/lxd_output.h"
#include "common/util/file.h"
#include "common/util/result.h"

namespace zarn {

Result<ContainerStatus> ContStatus(const std::string& name);
// The names of the containers LXD lists; the error is the listing's exit
// status alone.
Result<std::vector<std::string>> ContList();
// The same names; when LXD cannot list them, the error is LXD's own message
// ("lxc list: Error: ..."), asked for with a second listing.
Result<std::vector<std::string>> ContainerNames();
// Whether LXD lists a container of that name; an error when LXD cannot be asked.
Result<bool> ContExists(const std::string& name);
// Refuses a container whose device shows addresses only outside the tenant
// network: it will not get one inside by waiting, and nothing is ever
// registered at those.
Status InsideTheNetwork(const lxd::Container& container, const IPv4Network& network);

// Starts a stopped container and waits for the tenant's address (see
// lxd::PlaceAddress) for at most 30 s (a device pinned already that
// lacks any of the security keys gets them first: tenant_nic.h), asking LXD every `poll` (a whole
// fraction of a second; a progress line once a second of waiting); fails at
// once when its device shows addresses only outside the tenant network.
Result<std::string> StartContainer(const std::string& name, const IPv4Network& network,
                                   std::chrono::milliseconds poll = std::chrono::seconds(1));
// The same, with the container as LXD lists it once it has its address.
Result<lxd::Container> StartListedContainer(
    const std::string& name, const IPv4Network& network,
    std::chrono::milliseconds poll = std::chrono::seconds(1));
Status StopContainer(const std::string& name);
// Restarts a running container (nothing else): a device pinned already
// that lacks any of the security keys gets them while it is stopped
// (tenant_nic.h), through a stop and a start.
Status RestartContainer(const std::string& name);
Status WaitForServiceActivation(const std::string& name, const std::string& unit, int attempts);

// Creates a stopped container; on a cluster, on member `target` ("": where
// LXD's scheduler places it).
Status InitContainer(const std::string& image, const std::string& name, const std::string& quota,
                     const std::vector<std::string>& options, const std::string& target = "");
Status ResContainerCfg(const std::string& name, const std::string& quota,
                       const std::map<std::string, std::string>& limits);

// Writes the container's name into its /etc/hostname (no newline), through
// a temporary file that is gone afterwards, or, with `keep`, when the caller
// drops what it is moved into (a rename keeps it for its next steps).
Status PushHostName(const std::string& name, std::optional<TempFile>* keep = nullptr);

// Who the container is, as the tenant table records it.
tenants::Identity IdentityOf(const lxd::Container& container);

// Wires a running container into the host's shared services; its tenant
// row records `identity`.
Status ConfigContainer(const std::string& name, const std::string& address,
                       const tenants::Identity& identity = {});

}  // namespace zarn
