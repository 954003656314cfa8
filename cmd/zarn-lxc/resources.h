// The resource-limit options of init, launch and res cfg, their converters to
// LXD's value forms, and the plans the handlers build from them before
// anything is done to a container.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/settings.h"
#include "common/util/cli.h"

namespace zarn {

// The four resource options as given ("" when not given).
struct ResourceOptions {
  std::string mem;          // --mem
  std::string mem_enforce;  // --mem-enforce
  std::string cpu;          // --cpu
  std::string hd;           // --hd
};
// The resource options among the parsed option values of a command line.
ResourceOptions ResourceOptionsFrom(const cli::OptionValues& options);

// Registers --mem, --mem-enforce, --cpu and --hd on `command`, with the
// command's own help texts for --cpu and --hd.
void AddResourceOptions(cli::Command& command, std::string_view cpu_help, std::string_view hd_help);

Result<std::string> convertMemLimit(const std::string& value);
Result<std::string> convertCPUallowance(const std::string& value);
Result<std::string> convertHDQuota(const std::string& value);

// What init and launch hand to the container layer: the "-c key=value"
// creation options in their fixed order, and the converted disk quota.
struct CreationPlan {
  std::vector<std::string> options;
  std::string quota;
};
Result<CreationPlan> PlanCreation(ResourceOptions options);

// The plan of a new tenant under the host's settings: --mem and --cpu from
// default_mem and default_cpu where the command line gives none, and LXD's
// limits.processes from limits_processes after the options of the command
// line. Without those settings, PlanCreation's plan.
Result<CreationPlan> PlanTenantCreation(ResourceOptions options, const Settings& settings);

// What res cfg hands to the container layer: LXD keys to set ("0": remove)
// and the disk quota ("" leaves the disk alone).
struct ResourcePlan {
  std::map<std::string, std::string> limits;
  std::string quota;
};
Result<ResourcePlan> PlanResources(const ResourceOptions& options);

}  // namespace zarn
