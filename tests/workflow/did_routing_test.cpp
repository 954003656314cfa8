// Calls by number against the real services (tests/workflow/tier.h): two
// tenants' DID rules that overlap, imported as an operator's file, and each
// call answered by the PBX of the tenant whose rule wins its number: an
// exact number, a prefix and a glob, through Kamailio's hash, tree and
// dialplan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/tenant_probes.h"
#include "tests/workflow/tier.h"

namespace zarn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST_F(TenantLifecycle, CallsByExactNumberPrefixAndGlobReachTheTenantWhoseRuleWins) {
  const std::string a = kPrefix + "n1";
  const std::string b = kPrefix + "n2";
  for (const auto& name : {a, b}) {
    RunOutput launch =
        Tool({"launch", kImage, name, "--mem", "512MB", "--cpu", "1", "--hd", "2GiB"}, true);
    ASSERT_EQ(launch.status, 0) << name << ": " << launch.err;
  }
  // a's prefix holds b's exact number; each has a glob of its own.
  RunOutput import =
      box_->Run({"did", "import"}, "\"Tenant name\",\"Pattern\"\n\"" + a + "\",\"4930123*\"\n\"" +
                                       b + "\",\"4930123456\"\n\"" + a + "\",\"4950[0-4]9\"\n\"" +
                                       b + "\",\"4960*7\"\n");
  ASSERT_EQ(import.status, 0) << import.err;
  EXPECT_EQ(import.out, "Imported 4 records\n");
  ASSERT_TRUE(WaitForSipPort(a));
  ASSERT_TRUE(WaitForSipPort(b));

  struct Call {
    const char* number;
    const char* call_id;
    const std::string& to;
    const std::string& not_to;
  };
  const Call calls[] = {
      {"4930123456", "did-exact", b, a},        // exact, inside a's prefix: the hash
      {"4930123499", "did-prefix", a, b},       // the prefix: the tree
      {"495029", "did-glob", a, b},             // a glob: dialplan
      {"4960127", "did-glob-inner-star", b, a}  // a * inside the pattern: a glob too
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.number);
    const std::string uri = std::string("sip:") + call.number + "@" + kFqdn;
    EXPECT_EQ(SipToKamailio("INVITE", uri, call.call_id), "SIP/2.0 200 OK\n");
    EXPECT_THAT(ArrivedAt(call.to, call.call_id), StartsWith(ForwardedByKamailio("INVITE", uri)));
    EXPECT_THAT(ArrivedAt(call.not_to, call.call_id), StartsWith("nothing with Call-ID"));
  }
  EXPECT_EQ(SipToKamailio("INVITE", "sip:4970000@" + kFqdn, "did-none"), "SIP/2.0 404 Not here\n");

  // check finds both tenants served as the database says, the hash's and
  // the tree's counts included.
  RunOutput check = Tool({"check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, Not(HasSubstr("kamailio")));

  for (const auto& name : {a, b}) {
    RunOutput del = Tool({"delete", name}, true);
    EXPECT_EQ(del.status, 0) << name << ": " << del.err;
  }
  EXPECT_EQ(SipToKamailio("INVITE", "sip:4930123456@" + kFqdn, "did-after"),
            "SIP/2.0 404 Not here\n");
}

}  // namespace
}  // namespace zarn::testing
