#include "common/tenant/findings.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarn
