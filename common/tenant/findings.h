// How a check shows what the comparison found (common/tenant/drift.h): the
// findings as a table or as JSON, the check's metrics for Prometheus, and
// the advice that is no finding. Text that a tenant's root user wrote is
// escaped, so every finding stays one row; the metrics carry none of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/tenant/drift.h"
#include "common/util/json.h"
#include "common/util/result.h"

namespace zarn {

// The keys of each finding's object in the "json" format, in order, and
// what each holds; the manual page lists them.
inline constexpr JsonKey kFindingKeys[] = {
    {"tenant",
     "the tenant the finding is of: a container's name, or a name with records but no "
     "container; - for what is no tenant's (the host, a did without names)"},
    {"service",
     "what holds it: lxd, database, kamailio, apache, pbx, container or front; another "
     "front's Kamailio or sites as kamailio@FRONT or apache@FRONT"},
    {"expected", "what the service should hold: what the tool would write now"},
    {"found", "what it holds instead; none when it holds nothing of it"}};

// What a finding says of its service, by the texts the comparison writes:
// something that should be there is not (found is "none" or "missing"),
// something is there that should not be (expected begins with "no "), or
// what is there differs from what should be.
enum class FindingKind { kMissing, kUnexpected, kDiffers };
inline constexpr FindingKind kFindingKinds[] = {FindingKind::kMissing, FindingKind::kUnexpected,
                                                FindingKind::kDiffers};
FindingKind KindOf(const drift::Finding& finding);
// missing, unexpected, differs.
std::string_view KindWord(FindingKind kind);

// A metric of the "prometheus" format: its name, its labels and its help
// text, in the order the format writes them; the manual page lists them.
struct CheckMetric {
  std::string_view name;
  std::string_view labels;  // as the manual page names them; "" for none
  std::string_view help;
};
inline constexpr CheckMetric kCheckMetrics[] = {
    {"zarn_lxc_tenants", "status",
     "Tenants by the status word of list: ok, drift, unconfigured, orphan, unreachable."},
    {"zarn_lxc_findings", "service, kind",
     "Findings of the check by the service that holds them (lxd, database, kamailio, apache, "
     "pbx, container, front) and their kind (missing, unexpected, differs)."},
    {"zarn_lxc_did_rules", "", "DID routing rules in Kamailio's dialplan 1, of every did."},
    {"zarn_lxc_check_timestamp_seconds", "",
     "When the check read the services, in seconds since the Unix epoch."}};

// What the "prometheus" format shows besides the report.
struct CheckFacts {
  int64_t did_rules = 0;   // the DID rules Kamailio's table holds
  int64_t checked_at = 0;  // when the services were read, Unix seconds
};

// The report as RenderFindings shows its findings ("table", "json"), or as
// "prometheus": each of kCheckMetrics with its # HELP and # TYPE lines (all
// gauges), a sample for every status, and for every service and kind, zero
// or not, in that order; no label holds a tenant's name. An unknown format
// is an error.
Result<std::string> RenderReport(const drift::Report& report, const CheckFacts& facts,
                                 std::string_view format);

// The findings as "table" (aligned; a line saying there are none when
// empty) or "json" (an array of objects whose keys are kFindingKeys); an
// unknown format is an error.
Result<std::string> RenderFindings(const std::vector<drift::Finding>& findings, size_t tenants,
                                   std::string_view format);

// The report's advice, one "I: " line each: a tenant's DID rule that
// another tenant's rule wins, a tenant without a memory or process limit,
// a tenant whose port isolation waits for its next start. Only tenant
// `only`'s when not empty; "" when there is none.
std::string RenderAdvice(const drift::Report& report, const std::string& only = "");

}  // namespace zarn
