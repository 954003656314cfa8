/*
 * Takes a tenant container through its life by way of the LXD client calls: creating it, sizing
 * its disk and limits, starting, stopping and restarting it, and entering it in the SIP routing
 * tables and Apache. Nothing is cached between calls: state and addresses are asked of LXD again,
 * and waiting is done by polling through the System seam's sleep. Creation and limit changes both
 * end in the disk quota step, which restarts a running container when the size changed.
 * Configuration needs the address that a start yields, so a start comes before it. The first step
 * that fails ends a function with its error, and steps already done are not rolled back here.
 */
#include "common/container.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "common/apache.h"
#include "common/common.h"
#include "common/host/settings.h"
#include "common/host/system.h"
#include "common/kamalioFunc.h"
#include "common/lxd/instance.h"
#include "common/lxd/listing.h"
#include "common/lxd/tenant_nic.h"
#include "common/pbx.h"
#include "common/util/cli.h"
#include "common/util/file.h"
#include "common/util/text.h"

namespace zarn {
namespace {

// Bounds the waits for a start and a stop alike: 30 rounds of one second, plus the time the LXD
// calls take.
constexpr int kStatusPolls = 30;
constexpr std::chrono::seconds kPause{1};

constexpr std::string_view kDefaultQuota = "10GiB";

void Pause() {
  Sys().Sleep(kPause);
}

// Brings the root disk device of `name` to `quota` (converted text, "" to
// leave the disk alone) and restarts a running container after a change.
Status setHDQuota(const std::string& name, std::string quota) {
  if (quota.empty()) {
    return {};
  }
  // Zero stands for the default size, not for no limit; this has to come before the conversion to
  // LXD's form and before any message names the quota.
  if (quota == "0" || quota == "0GB" || quota == "0GiB") {
    quota = kDefaultQuota;
  }
  // Captures the quota by reference, so a message names the value after the default was filled in:
  // a quota of "0" is reported as 10GiB.
  auto failed = [&](const std::string& why) {
    return failf("failed to configure storage quota {} for container {}: {}", quota, name, why);
  };
  const std::string size = LxdSize(quota);

  auto current = lxd::DeviceGet(name, "root", "size");
  if (!current) {
    // No root disk device of its own: its root disk comes from a profile.
    auto settings = HostSettings();
    if (!settings) {
      return failed(settings.error().message);
    }
    auto added = lxd::DeviceAdd(name, "root", "disk",
                                {"pool=" + settings->storage_pool, "path=/", "size=" + size});
    if (!added) {
      return failed(added.error().message);
    }
  } else {
    // Compared in the form LXD is given, so that a size this tool set before
    // (e.g. 512MiB for 0.50GiB) counts as unchanged.
    auto reported = ConvertHDQuota(*current);
    // A reported size that cannot be converted counts as different, so the size is set again
    // rather than the call failing.
    if (reported && LxdSize(*reported) == size) {
      return {};
    }
    auto changed = lxd::DeviceSet(name, "root", {"size", size});
    if (!changed) {
      return failed(changed.error().message);
    }
  }
  // A container that is not running is left as it is by this call, which then succeeds; an
  // unchanged size has returned above and costs no restart.
  if (auto restarted = RestartContainer(name); !restarted) {
    return failed(restarted.error().message);
  }
  return {};
}

}  // namespace

Result<ContainerStatus> ContStatus(const std::string& name) {
  TRY_ASSIGN(auto line, lxd::StatusLine(name));
  return ParseStatusLine(line);
}

// A status line without a comma means that no such container is listed. A failed LXD call is
// passed on as an error and so is not mistaken for an absent container.
Result<bool> ContExists(const std::string& name) {
  TRY_ASSIGN(auto line, lxd::StatusLine(name));
  return line.find(',') != std::string::npos;
}

Result<std::vector<std::string>> ContList() {
  return lxd::Names();
}

Result<std::vector<std::string>> ContainerNames() {
  return lxd::NamesOrWhyNot();
}

// Refuses only a container whose sole address lies outside the network. One with no address at all
// passes, since it may still be waiting for one, and an address inside the network outweighs a
// stray one.
Status InsideTheNetwork(const lxd::Container& container, const IPv4Network& network) {
  if (container.address.empty() && !container.stray_address.empty()) {
    return failf("container {} has the address {}, outside the tenant network {}", container.name,
                 container.stray_address, network.Text());
  }
  return {};
}

Result<std::string> StartContainer(const std::string& name, const IPv4Network& network,
                                   std::chrono::milliseconds poll) {
  TRY_ASSIGN(auto started, StartListedContainer(name, network, poll));
  return started.address;
}

// Returns the listing entry that first shows an address in the network, so the caller has state,
// address and identity from one reading. A container already running with such an address is
// returned at once, its device untouched.
Result<lxd::Container> StartListedContainer(const std::string& name, const IPv4Network& network,
                                            std::chrono::milliseconds poll) {
  Progress("I: Start container...");
  TRY_ASSIGN(auto first, lxd::ListedContainer(name, network));
  if (first.state == "RUNNING" && !first.address.empty()) {
    return first;
  }
  TRY(InsideTheNetwork(first, network));
  // In a state other than STOPPED, such as RUNNING without an address yet, no start is issued and
  // only the wait below applies.
  if (first.state == "STOPPED") {
    // What LXD applies to a running device only by replugging it (its port
    // isolation) is set now, while it is stopped.
    TRY_ASSIGN(bool secured, tenant_nic::SecureBeforeStart(first, network));
    if (secured) {
      Progress("I: Network device secured");
    }
    Progress("I: Container is not running. Run it!");
    if (auto started = lxd::Start(name); !started) {
      Progress("I: Start failed");
      return std::unexpected(started.error());
    }
  }
  // The lower bound keeps the division below from dividing by zero, the upper one keeps its result
  // at 1 or more, which the modulo in the loop needs.
  poll = std::clamp<std::chrono::milliseconds>(poll, std::chrono::milliseconds(1), kPause);
  // Polls per progress line, rounded down: 250 ms gives 4, so 120 polls in 30 seconds; 300 ms
  // gives 3, so 90 polls in 27 seconds.
  const auto per_line = static_cast<int>(kPause / poll);
  for (int i = 0; i < kStatusPolls * per_line; ++i) {
    if (i % per_line == 0) {
      Progress("I: waiting for container IP...");
    }
    TRY_ASSIGN(auto now, lxd::ListedContainer(name, network));
    if (!now.address.empty()) {
      return now;
    }
    // Ends the wait early: a stray address is reported as such instead of as a timeout.
    TRY(InsideTheNetwork(now, network));
    Sys().Sleep(poll);
  }
  return fail("getting IP timeout");
}

Status StopContainer(const std::string& name) {
  Progress("I: Stop container...");
  TRY_ASSIGN(auto first, ContStatus(name));
  if (first.state == "STOPPED") {
    return {};
  }
  // Any other state, such as a stop already under way, gets no second stop request; the loop just
  // waits for STOPPED.
  if (first.state == "RUNNING") {
    if (auto stopped = lxd::Stop(name); !stopped) {
      Progress("I: Stop failed");
      return stopped;
    }
  }
  for (int poll = 0; poll < kStatusPolls; ++poll) {
    Progress("I: waiting for container stop...");
    TRY_ASSIGN(auto status, ContStatus(name));
    if (status.state == "STOPPED") {
      return {};
    }
    Pause();
  }
  return fail("waiting for container stopping timeout");
}

// Succeeds without doing anything unless the container is RUNNING, so callers may use it after a
// change without checking the state first.
Status RestartContainer(const std::string& name) {
  auto status = ContStatus(name);
  if (!status) {
    return failf("restart of container {} failed. Failed to get container status: {}", name,
                 status.error().message);
  }
  if (status->state != "RUNNING") {
    return {};
  }
  // The keys of its device do not depend on the tenant network.
  TRY_ASSIGN(auto listed, lxd::ListedContainer(name, IPv4Network{}));
  // Changes only the local copy, so that the check answers what the device would need if the
  // container were stopped; LXD is not touched.
  listed.state = "STOPPED";
  if (!tenant_nic::WantsKeysAtStart(listed)) {
    return lxd::Restart(name);
  }
  // A device pinned already that lacks a key LXD applies to a running
  // container only by replugging it (its port isolation) gets it while the
  // container is stopped: a stop and a start instead of the restart.
  TRY_ASSIGN(const IPv4Network network, TenantNetwork());
  // The network was read before this stop, so a failure to read it leaves the container running.
  // The keys must be set between stop and start.
  TRY(lxd::Stop(name));
  TRY(tenant_nic::SecureNic(name, network));
  Progress("I: Network device secured");
  return lxd::Start(name);
}

// Each failed attempt is followed by a one-second pause, the last one too: 5 attempts take at
// least 5 seconds. With 0 attempts it fails without asking.
Status WaitForServiceActivation(const std::string& name, const std::string& unit, int attempts) {
  Sys().Print(fmt::format("I: waiting for {} service activation.\n", unit));
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // A client failure (container not running) counts as an inactive unit.
    if (lxd::Exec(name, {"systemctl", "is-active", unit})) {
      return {};
    }
    Pause();
  }
  return failf("activation timeout: {}", unit);
}

Status InitContainer(const std::string& image, const std::string& name, const std::string& quota,
                     const std::vector<std::string>& options, const std::string& target) {
  Progress("I: Init container...");
  // Only a status that was read and parsed counts as existing; on an error the creation goes ahead
  // and LXD's own answer decides.
  if (ContStatus(name)) {
    return fail("container already exists");
  }
  std::vector<std::string> lxd_options;
  constexpr std::string_view kMemoryPair = "limits.memory=";
  for (const auto& option : options) {
    // The memory limit alone is rewritten into LXD's size form; other options are passed on as
    // given.
    if (option.starts_with(kMemoryPair)) {
      lxd_options.push_back(std::string(kMemoryPair) + LxdSize(option.substr(kMemoryPair.size())));
    } else {
      lxd_options.push_back(option);
    }
  }
  if (auto created = lxd::Init(image, name, lxd_options, target); !created) {
    return failf("failed to initialize container: {}", created.error().message);
  }
  // An error here comes after the creation, so the container exists although the call failed.
  return setHDQuota(name, quota);
}

// A limit of "0" removes its key. Limits are applied in key order and the first failure stops the
// rest; the quota comes last because it may restart the container.
Status ResContainerCfg(const std::string& name, const std::string& quota,
                       const std::map<std::string, std::string>& limits) {
  for (const auto& [key, value] : limits) {
    if (value == "0") {
      // The key may not be set; nothing to remove then.
      (void)lxd::ConfigUnset(name, key);
      continue;
    }
    const std::string lxd_value = key == "limits.memory" ? LxdSize(value) : value;
    if (auto set = lxd::ConfigSet(name, key, lxd_value); !set) {
      return failf("failed to configure {}={} for container {}: {}", key, value, name,
                   set.error().message);
    }
  }
  return setHDQuota(name, quota);
}

Status PushHostName(const std::string& name, std::optional<TempFile>* keep) {
  auto hostname = TempFile::Create(TempDirectory(), "zarn-host*");
  if (!hostname) {
    return fail("failed to create a temporary file");
  }
  TRY(hostname->Write(name));
  auto pushed = lxd::PushHostName(hostname->path(), name);
  // Handed over before the push result is checked, so the caller holds the file after a failed
  // push too.
  if (keep) {
    keep->emplace(std::move(*hostname));
  }
  if (!pushed) {
    return failf("failed to change hostname: {}", pushed.error().message);
  }
  return {};
}

tenants::Identity IdentityOf(const lxd::Container& container) {
  return {.uuid = container.uuid, .hwaddr = container.hwaddr};
}

// The address is checked and the proxy and host name are read before anything is written. The web
// server is reloaded last, once the site file it has to pick up exists.
Status ConfigContainer(const std::string& name, const std::string& address,
                       const tenants::Identity& identity) {
  Progress("I: Config container...");
  // The address goes into the site file and the SIP routing table.
  if (!IPv4Val(address)) {
    return failf("container address {} is not an IPv4 address", cli::Quote(address));
  }
  TRY_ASSIGN(auto proxy, ProxyAddress());
  TRY_ASSIGN(auto fqdn, GetFQDN());
  TRY(PBXProxyCfg("create", name, proxy, fqdn));
  TRY_ASSIGN(auto db, OpenDB());
  TRY(KamalioCreate(name, address, fqdn, db, identity));
  TRY(AddContainerVhost(name, address));
  if (!ReloadWebServer()) {
    return fail("failed Apache reload");
  }
  return {};
}

}  // namespace zarn
