/*
 * Turns a check's findings into a table or JSON, and its advice into plain "I: " lines. Both paths
 * first pass through Shown, which copies the findings with their text escaped, so the renderers
 * after it work on escaped text and do no escaping of their own. The caller's report is left as it
 * was.
 */
#include "common/tenant/findings.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/lxd/client.h"
#include "common/util/table.h"
#include "common/util/text.h"

namespace zarn {
namespace {

constexpr std::array<std::string_view, 4> kHeadings = {"TENANT", "SERVICE", "EXPECTED", "FOUND"};

std::string Table(const std::vector<drift::Finding>& findings, size_t tenants) {
  if (findings.empty()) {
    return fmt::format("No findings: {} tenant{} checked.\n", tenants, tenants == 1 ? "" : "s");
  }
  std::vector<TableRow> rows;
  rows.reserve(findings.size());
  for (const auto& f : findings) {
    rows.push_back({f.tenant, f.ServiceShown(), f.expected, f.found});
  }
  return RenderTable(kHeadings, rows);
}

// An empty list gives "[]" and a newline, with no sentence as in the table. The ordered type keeps
// the keys in the order written here, which has to match kFindingKeys.
std::string Json(const std::vector<drift::Finding>& findings) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& f : findings) {
    list.push_back({{"tenant", f.tenant},
                    {"service", f.ServiceShown()},
                    {"expected", f.expected},
                    {"found", f.found}});
  }
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// A finding may quote what a tenant's root user wrote (the container's host
// name, its PBX settings): escaped, every finding stays one row.
std::vector<drift::Finding> Shown(const std::vector<drift::Finding>& findings) {
  std::vector<drift::Finding> shown;
  shown.reserve(findings.size());
  for (const auto& f : findings) {
    // The front is escaped too, because ServiceShown later puts it into the service cell: apache
    // with front "f\x1b" shows as apache@f\x1b.
    shown.push_back({EscapeControl(f.tenant), f.service, EscapeControl(f.expected),
                     EscapeControl(f.found), EscapeControl(f.front)});
  }
  return shown;
}

// Each kind of advice: where the report holds it, and its line, given the
// tenant ({0}), the advice's expected ({1}) and found ({2}) texts, and the
// name of the client the host runs ({3}: lxc, incus).
struct AdviceKind {
  std::vector<drift::Finding> drift::Report::*advice;
  // The placeholders are checked at compile time against these types, so they must agree with the
  // arguments RenderAdvice passes. A line may leave some unused.
  fmt::format_string<const std::string&, const std::string&, const std::string&, std::string_view>
      line;
};
// The order here is the order of the output.
constexpr AdviceKind kAdvice[] = {
    {&drift::Report::shadowed,
     "I: {0}: number {1} of its DID rules goes to did {2}, whose rule wins it (an exact number "
     "before the longest prefix before the first glob; the first imported of a pattern)\n"},
    {&drift::Report::unlimited,
     "I: {0}: no memory and no process limit, so it can take the host's memory or PIDs "
     "(res cfg {0} --mem SIZE; {3} config set {0} limits.processes N)\n"},
    {&drift::Report::isolation_pending,
     "I: {0}: port isolation pending until its next stop and start (zarn-lxc stop {0}; "
     "zarn-lxc start {0})\n"},
};

}  // namespace

Result<std::string> RenderFindings(const std::vector<drift::Finding>& findings, size_t tenants,
                                   std::string_view format) {
  if (format.empty() || format == "table") {
    return Table(Shown(findings), tenants);
  }
  if (format == "json") {
    return Json(Shown(findings));
  }
  return failf("unknown format \"{}\": table or json", format);
}

std::string RenderAdvice(const drift::Report& report, const std::string& only) {
  // Tenants are compared after escaping, so the name asked for must be escaped as well: "a" plus a
  // newline matches only as a\n.
  const std::string wanted = EscapeControl(only);
  std::string out;
  for (const AdviceKind& kind : kAdvice) {
    for (const auto& advice : Shown(report.*kind.advice)) {
      if (only.empty() || advice.tenant == wanted) {
        out +=
            fmt::format(kind.line, advice.tenant, advice.expected, advice.found, lxd::ClientName());
      }
    }
  }
  return out;
}

}  // namespace zarn
