#include "common/tenant/findings.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tests/support/prometheus_text.h"

namespace zarn {
namespace {

using drift::Finding;
using drift::Service;

// The rendering, or its error's message.
std::string Rendered(const std::vector<Finding>& findings, size_t tenants,
                     std::string_view format) {
  auto text = RenderFindings(findings, tenants, format);
  return text ? *text : "error: " + text.error().message;
}

// The advice comes kind by kind (every rule another tenant wins, then every
// tenant without limits, then every pending isolation), each kind in the
// report's order; `only` picks one tenant's, matched as it is shown.
TEST(RenderAdviceTest, KindByKindAndOnlyTheNamedTenants) {
  drift::Report report;
  report.isolation_pending = {{.tenant = "b"}};
  report.unlimited = {{.tenant = "b"}, {.tenant = "a\n"}};
  report.shadowed = {{"a\n", Service::kDatabase, "4930123", "7"}};
  const std::string shadowed =
      "I: a\\n: number 4930123 of its DID rules goes to did 7, whose rule wins it (an exact "
      "number before the longest prefix before the first glob; the first imported of a "
      "pattern)\n";
  auto unlimited = [](const std::string& t) {
    return "I: " + t + ": no memory and no process limit, so it can take the host's memory or " +
           "PIDs (res cfg " + t + " --mem SIZE; lxc config set " + t + " limits.processes N)\n";
  };
  const std::string pending =
      "I: b: port isolation pending until its next stop and start (zarn-lxc stop b; zarn-lxc "
      "start b)\n";
  EXPECT_EQ(RenderAdvice(report), shadowed + unlimited("b") + unlimited("a\\n") + pending);
  EXPECT_EQ(RenderAdvice(report, "a\n"), shadowed + unlimited("a\\n"));
  EXPECT_EQ(RenderAdvice(report, "b"), unlimited("b") + pending);
  EXPECT_EQ(RenderAdvice(report, "c"), "");
}

// Another front's service is shown with its name, escaped as the other
// cells are, in the table and in JSON alike.
TEST(RenderFindingsTest, AnotherFrontsServiceCarriesItsName) {
  const std::vector<Finding> findings = {
      {"t1", Service::kApache, "site container-t1.conf", "none", "f\x1b"},
      {"-", Service::kFront, "front f2 answers", "no"}};
  EXPECT_EQ(Rendered(findings, 1, "table"),
            "TENANT  SERVICE       EXPECTED                FOUND\n"
            "t1      apache@f\\x1b  site container-t1.conf  none\n"
            "-       front         front f2 answers        no\n");
  EXPECT_EQ(Rendered(findings, 1, "json"),
            "[\n"
            "  {\n"
            "    \"tenant\": \"t1\",\n"
            "    \"service\": \"apache@f\\\\x1b\",\n"
            "    \"expected\": \"site container-t1.conf\",\n"
            "    \"found\": \"none\"\n"
            "  },\n"
            "  {\n"
            "    \"tenant\": \"-\",\n"
            "    \"service\": \"front\",\n"
            "    \"expected\": \"front f2 answers\",\n"
            "    \"found\": \"no\"\n"
            "  }\n"
            "]\n");
  EXPECT_EQ(Rendered({}, 2, ""), "No findings: 2 tenants checked.\n");
  EXPECT_EQ(Rendered({}, 1, "csv"), "error: unknown format \"csv\": table or json");
}

// The kind of a finding, by the texts the comparison writes.
TEST(FindingKindTest, MissingUnexpectedOrDiffers) {
  struct Case {
    std::string expected, found;
    FindingKind kind;
  };
  const Case kCases[] = {
      {"container t1", "none", FindingKind::kMissing},
      {"DID routing structure did_prefix", "missing", FindingKind::kMissing},
      {"no rows of gone", "did 3: 10.0.3.17, gone", FindingKind::kUnexpected},
      {"no site of gone", "site container-gone.conf", FindingKind::kUnexpected},
      {"site container-t1.conf enabled", "disabled", FindingKind::kDiffers},
      // A word that only begins like "no", or "none" inside a text.
      {"nothing loaded for did 7", "domain none; dispatcher none", FindingKind::kDiffers},
      {"address 10.0.3.2", "reports none, pinned to 10.0.3.2", FindingKind::kDiffers},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(KindOf({"t1", Service::kLxd, c.expected, c.found}), c.kind) << c.expected;
  }
}

// The metrics: every family with its help and type, a sample for every
// status and for every service and kind, zero or not, in a fixed order;
// the findings of another front count under its service's word.
TEST(RenderReportTest, PrometheusShowsEveryStatusServiceAndKind) {
  drift::Report report;
  report.tenants = {{.name = "a", .status = drift::TenantStatus::kOk},
                    {.name = "b", .status = drift::TenantStatus::kOrphan},
                    {.name = "c", .status = drift::TenantStatus::kOk},
                    {.name = "d", .status = drift::TenantStatus::kDrift}};
  report.findings = {{"b", Service::kDatabase, "no rows of b", "did 3: b"},
                     {"b", Service::kApache, "no site of b", "site container-b.conf"},
                     {"d", Service::kApache, "site container-d.conf", "none", "f2"},
                     {"d", Service::kPbx, "settings x", "settings y"},
                     {"-", Service::kFront, "front f2 answers", "timed out"}};
  auto text = RenderReport(report, {.did_rules = 12, .checked_at = 1767225600}, "prometheus");
  ASSERT_TRUE(text) << text.error().message;
  std::string findings;
  for (std::string_view service :
       {"lxd", "database", "kamailio", "apache", "pbx", "container", "front"}) {
    for (std::string_view kind : {"missing", "unexpected", "differs"}) {
      const bool one = (service == "database" && kind == "unexpected") ||
                       (service == "apache" && kind != "differs") ||
                       (service == "pbx" && kind == "differs") ||
                       (service == "front" && kind == "differs");
      findings += fmt::format("zarn_lxc_findings{{service=\"{}\",kind=\"{}\"}} {}\n", service, kind,
                              one ? 1 : 0);
    }
  }
  EXPECT_EQ(*text,
            "# HELP zarn_lxc_tenants Tenants by the status word of list: ok, drift, "
            "unconfigured, orphan, unreachable.\n"
            "# TYPE zarn_lxc_tenants gauge\n"
            "zarn_lxc_tenants{status=\"ok\"} 2\n"
            "zarn_lxc_tenants{status=\"drift\"} 1\n"
            "zarn_lxc_tenants{status=\"unconfigured\"} 0\n"
            "zarn_lxc_tenants{status=\"orphan\"} 1\n"
            "zarn_lxc_tenants{status=\"unreachable\"} 0\n"
            "# HELP zarn_lxc_findings Findings of the check by the service that holds them "
            "(lxd, database, kamailio, apache, pbx, container, front) and their kind (missing, "
            "unexpected, differs).\n"
            "# TYPE zarn_lxc_findings gauge\n" +
                findings +
                "# HELP zarn_lxc_did_rules DID routing rules in Kamailio's dialplan 1, of every "
                "did.\n"
                "# TYPE zarn_lxc_did_rules gauge\n"
                "zarn_lxc_did_rules 12\n"
                "# HELP zarn_lxc_check_timestamp_seconds When the check read the services, in "
                "seconds since the Unix epoch.\n"
                "# TYPE zarn_lxc_check_timestamp_seconds gauge\n"
                "zarn_lxc_check_timestamp_seconds 1767225600\n");
  EXPECT_TRUE(zarn::testing::ParsePrometheusText(*text));
}

// A tenant's name and what its root user wrote are outside input: no label
// carries them, so the metrics are the same lines as for a tame name, and
// they read back whole.
TEST(RenderReportTest, PrometheusCarriesNoTenantText) {
  const std::string kHostile = "x\"} 1\nzarn_lxc_tenants{status=\"ok";
  auto metrics = [](const std::string& name, const std::string& found) {
    drift::Report report;
    report.tenants = {{.name = name, .status = drift::TenantStatus::kDrift}};
    report.findings = {{name, Service::kPbx, "settings " + name, found}};
    auto text = RenderReport(report, {.did_rules = 1, .checked_at = 5}, "prometheus");
    return text ? *text : "error: " + text.error().message;
  };
  const std::string hostile = metrics(kHostile, "settings \\\"\n# TYPE zarn_lxc_x gauge");
  EXPECT_EQ(hostile, metrics("t1", "settings y"));
  auto parsed = zarn::testing::ParsePrometheusText(hostile);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->size(), std::size(kCheckMetrics));
  for (size_t i = 0; i < parsed->size(); ++i) {
    EXPECT_EQ((*parsed)[i].name, kCheckMetrics[i].name);
  }
}

// The check's formats: table and json as RenderFindings has them, an
// unknown one named with the formats there are.
TEST(RenderReportTest, TableJsonOrPrometheus) {
  drift::Report report;
  report.tenants = {{.name = "t1"}};
  EXPECT_EQ(*RenderReport(report, {}, ""), "No findings: 1 tenant checked.\n");
  EXPECT_EQ(*RenderReport(report, {}, "json"), "[]\n");
  auto csv = RenderReport(report, {}, "csv");
  ASSERT_FALSE(csv);
  EXPECT_EQ(csv.error().message, "unknown format \"csv\": table, json or prometheus");
}

}  // namespace
}  // namespace zarn
