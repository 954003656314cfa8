// The list command: one line per tenant with its container, limits, routing
// and site, and a one-word status from the same comparison as check.
#pragma once

#include <string>
#include <string_view>

#include "common/tenant/drift.h"
#include "common/util/cli.h"

namespace zarn {

void AddListCommand(cli::Command& root);

Status runList(const cli::Args& args, const cli::OptionValues& options = {});

// The tenants of a report as "table" (aligned for a terminal), "csv" (a
// header line, every field quoted) or "json" (an array of objects whose keys
// are kListKeys); an unknown format is an error.
Result<std::string> RenderList(const drift::Report& report, std::string_view format);

// The keys of each tenant's JSON object, in order (also the CSV header), and
// what each holds; the manual page lists them.
struct ListKey {
  std::string_view key;
  std::string_view meaning;
};
inline constexpr ListKey kListKeys[] = {
    {"name", "the tenant: a container's name, or a name with records but no container"},
    {"state", "RUNNING, STOPPED (LXD's status), or none without a container"},
    {"ipv4", "the container's IPv4 address, \"\" when it has none"},
    {"memory", "limits.memory, \"\" when not set"},
    {"memory_enforce", "limits.memory.enforce, \"\" when not set"},
    {"cpu_allowance", "limits.cpu.allowance, \"\" when not set"},
    {"disk", "the size of the root disk, \"\" when not set"},
    {"did", "the tenant did in Kamailio's tables, \"\" when it has no domain row"},
    {"rules", "the number of DID routing rules under that did (a number)"},
    {"site", "the Apache site: enabled, disabled or none"},
    {"status",
     "ok, drift (check has findings), unconfigured (a container without any "
     "record), orphan (records without a container) or unreachable (its cluster member "
     "is not online)"},
    {"location", "the cluster member the container is on, \"\" on a single host"}};

}  // namespace zarn
