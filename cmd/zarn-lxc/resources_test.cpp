/*
 * Checks how the resource options of init, launch and res cfg become LXD values and plans. The
 * converters run through a shared table helper, one value at a time. The plan functions then get
 * whole ResourceOptions, so that option order, host defaults, zero values and the choice of error
 * message show in the result. The functions under test only return a value or an error, so no
 * container or host setup is needed.
 */
#include "cmd/zarn-lxc/resources.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// The output is a pointer so that a refusal (nullptr) stays distinct from an empty converted
// string.
struct Conversion {
  const char* input;
  const char* output;  // nullptr: the converter fails
};

// Every failing row must give the same message, so this suits only converters with a single error
// text.
void ExpectConversions(Result<std::string> (*convert)(const std::string&),
                       const std::vector<Conversion>& cases, const std::string& message) {
  for (const auto& c : cases) {
    auto result = convert(c.input);
    if (c.output) {
      // ASSERT and not EXPECT: reading the value of a failed result, or the error of a good one,
      // is undefined, so the table ends at the first row with the wrong kind of outcome.
      ASSERT_TRUE(result) << c.input << ": " << result.error().message;
      EXPECT_EQ(*result, c.output) << c.input;
    } else {
      ASSERT_FALSE(result) << c.input << " gave " << *result;
      EXPECT_EQ(result.error().message, message) << c.input;
    }
  }
}

TEST(Converters, MemLimit) {
  // Only the suffix counts: it is case-sensitive and must end the text, while what stands before
  // it is passed on unread ("MB", "xGiB"). "0" fails here because the plans handle it before they
  // call the converter.
  ExpectConversions(convertMemLimit,
                    {{"512MiB", "512MiB"},
                     {"512MB", "512MiB"},
                     {"1GB", "1GiB"},
                     {"1.5GB", "1.5GiB"},
                     {"1GiB", "1GiB"},
                     {"MB", "MiB"},
                     {"xGiB", "xGiB"},
                     {"512", nullptr},
                     {"0", nullptr},
                     {"512mb", nullptr},
                     {"1TB", nullptr},
                     {"1GiB ", nullptr},
                     {"", nullptr}},
                    "wrong --mem parameter format");
}

TEST(Converters, CPUallowance) {
  // The number times 100 is rounded to whole milliseconds: 0.333 gives 33.3 and so 33ms. An exact
  // half goes to the even neighbour: 0.125 gives 12.5 and so 12ms, 0.015 gives 1.5 and so 2ms.
  ExpectConversions(convertCPUallowance,
                    {{"0.5", "50ms/100ms"},
                     {"1", "100ms/100ms"},
                     {"10", "1000ms/100ms"},
                     {"10.4", "1040ms/100ms"},
                     {"0.333", "33ms/100ms"},
                     {"0.125", "12ms/100ms"},
                     {"0.015", "2ms/100ms"},
                     {"2.5e-1", "25ms/100ms"},
                     {"0", "0ms/100ms"},
                     {"-1", "-100ms/100ms"},
                     {"+2", "200ms/100ms"},
                     {"", nullptr},
                     {"50%", nullptr},
                     {"1e400", nullptr},
                     {"1e307", nullptr},  // the allowance itself overflows
                     {" 1", nullptr}},
                    "wrong --cpu parameter format");
}

TEST(Converters, HDQuotaOfResCfgHasOneMessage) {
  // convertHDQuota replaces whatever error ConvertHDQuota gives with one text, so a missing number
  // and an unknown suffix read alike. Megabytes become GiB with two decimals: 512 / 1024 is 0.50.
  ExpectConversions(convertHDQuota,
                    {{"15GB", "15GiB"},
                     {"512MB", "0.50GiB"},
                     {"MB", nullptr},
                     {"abcMiB", nullptr},
                     {"", nullptr},
                     {"15", nullptr},
                     {"2TB", nullptr}},
                    "wrong --hd parameter format");
}

TEST(PlanCreation, BuildsOptionsInFixedOrder) {
  // Each setting takes two elements, "-c" and then key=value; the quota stays outside the list.
  auto plan = PlanCreation({.mem = "1GB", .mem_enforce = "hard", .cpu = "0.5", .hd = "15GB"});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->options, (std::vector<std::string>{"-c", "limits.memory=1GiB", "-c",
                                                     "limits.memory.enforce=hard", "-c",
                                                     "limits.cpu.allowance=50ms/100ms"}));
  EXPECT_EQ(plan->quota, "15GiB");
}

TEST(PlanCreation, MemZeroMeansNoLimitAndSoftEnforcement) {
  // The empty mode shows that --mem 0 brings soft enforcement by itself, "hard" that it overrides
  // the mode given. Creation emits no limits.memory at all, whereas PlanResources has to write "0"
  // to remove a limit.
  for (const char* enforce : {"", "hard"}) {
    auto plan = PlanCreation({.mem = "0", .mem_enforce = enforce, .hd = "15GiB"});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->options, (std::vector<std::string>{"-c", "limits.memory.enforce=soft"}));
  }
}

TEST(PlanCreation, EnforcementWithoutMemoryIsIgnored) {
  // PlanCreation wants --mem beside the mode; PlanResources takes the mode alone.
  auto plan = PlanCreation({.mem_enforce = "hard", .hd = "15GiB"});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->options.empty());
}

TEST(PlanCreation, DiskQuotaIsRequiredAndConvertedFirstErrorWins) {
  // An option not given is an empty string, which ConvertHDQuota refuses. Its own message, with
  // the reason in parentheses, comes through because PlanCreation does not use the one-message
  // wrapper.
  auto no_hd = PlanCreation({});
  ASSERT_FALSE(no_hd);
  EXPECT_EQ(no_hd.error().message, "wrong --hd parameter format (unknown suffix)");
  // All three values are bad; memory is converted first, then CPU, then disk, and the first
  // failure returns.
  auto bad_mem = PlanCreation({.mem = "512", .cpu = "x", .hd = ""});
  ASSERT_FALSE(bad_mem);
  EXPECT_EQ(bad_mem.error().message, "wrong --mem parameter format");
  auto bad_cpu = PlanCreation({.cpu = "x", .hd = "1GB"});
  ASSERT_FALSE(bad_cpu);
  EXPECT_EQ(bad_cpu.error().message, "wrong --cpu parameter format");
}

// The host's defaults stand in only for what the command line leaves out;
// `--mem 0` is given, so no default memory limit overrides it.
TEST(PlanTenantCreation, HostDefaultsFillOnlyWhatIsNotGiven) {
  using Options = std::vector<std::string>;
  // Settings as constructed must add nothing: empty defaults leave the options empty, and
  // limits.processes needs a count above zero.
  Settings none;
  Settings defaults;
  defaults.default_mem = "1GB";
  defaults.default_cpu = "0.5";
  defaults.limits_processes = 500;
  struct Case {
    const char* what;
    ResourceOptions given;
    // A reference: the settings must outlive the table, so both are declared before it.
    const Settings& settings;
    Options options;
  };
  // Defaults are filled in before PlanCreation runs, so they are converted like given values (1GB
  // becomes 1GiB) and count as given: a mode without --mem is kept once default_mem stands in.
  // limits.processes is appended to the finished plan and so comes last.
  const Case cases[] = {
      {"no settings: as PlanCreation", {.hd = "2GiB"}, none, {}},
      {"no settings, options given",
       {.mem = "512MB", .cpu = "1", .hd = "2GiB"},
       none,
       {"-c", "limits.memory=512MiB", "-c", "limits.cpu.allowance=100ms/100ms"}},
      {"every default",
       {.hd = "2GiB"},
       defaults,
       {"-c", "limits.memory=1GiB", "-c", "limits.cpu.allowance=50ms/100ms", "-c",
        "limits.processes=500"}},
      {"the options win",
       {.mem = "2GiB", .mem_enforce = "hard", .cpu = "2", .hd = "2GiB"},
       defaults,
       {"-c", "limits.memory=2GiB", "-c", "limits.memory.enforce=hard", "-c",
        "limits.cpu.allowance=200ms/100ms", "-c", "limits.processes=500"}},
      {"enforcement for the default memory",
       {.mem_enforce = "soft", .hd = "2GiB"},
       defaults,
       {"-c", "limits.memory=1GiB", "-c", "limits.memory.enforce=soft", "-c",
        "limits.cpu.allowance=50ms/100ms", "-c", "limits.processes=500"}},
      {"--mem 0 keeps the tenant without a memory limit",
       {.mem = "0", .hd = "2GiB"},
       defaults,
       {"-c", "limits.memory.enforce=soft", "-c", "limits.cpu.allowance=50ms/100ms", "-c",
        "limits.processes=500"}},
  };
  for (const auto& c : cases) {
    auto plan = PlanTenantCreation(c.given, c.settings);
    ASSERT_TRUE(plan) << c.what << ": " << plan.error().message;
    EXPECT_EQ(plan->options, c.options) << c.what;
    EXPECT_EQ(plan->quota, "2GiB") << c.what;
  }
}

TEST(PlanResources, MapsOptionsToKeys) {
  // An option not given has no key, and without --hd the quota is empty and no error, unlike in
  // PlanCreation.
  auto plan = PlanResources({.mem = "512MB", .cpu = "1"});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->limits,
            (std::map<std::string, std::string>{{"limits.memory", "512MiB"},
                                                {"limits.cpu.allowance", "100ms/100ms"}}));
  EXPECT_EQ(plan->quota, "");

  // The zero rule looks at --mem alone; a mode of "0" is passed on as it stands.
  auto enforce_only = PlanResources({.mem_enforce = "0"});
  ASSERT_TRUE(enforce_only);
  EXPECT_EQ(enforce_only->limits,
            (std::map<std::string, std::string>{{"limits.memory.enforce", "0"}}));

  auto none = PlanResources({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->limits.empty());
}

TEST(PlanResources, MemZeroRemovesTheLimitWithSoftEnforcement) {
  auto plan = PlanResources({.mem = "0", .mem_enforce = "hard"});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->limits, (std::map<std::string, std::string>{{"limits.memory", "0"},
                                                              {"limits.memory.enforce", "soft"}}));
}

TEST(PlanResources, DiskQuotaUsesTheSingleMessage) {
  // The size has no suffix, and the error is the wrapper's bare text.
  auto plan = PlanResources({.hd = "15"});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "wrong --hd parameter format");
}

// LXD reads a zero size as no quota: every size that reaches it as less than
// 1 MiB is refused before anything runs, by both plans. 0GB and 0GiB still
// stand for the default disk quota, and --mem 0 still removes the limit.
TEST(Plans, QuotasBelowOneMiBAreRefused) {
  struct Case {
    ResourceOptions options;
    const char* error;  // nullptr: accepted
  };
  const char* kHd = "wrong --hd parameter format (less than 1MiB)";
  const char* kMem = "wrong --mem parameter format (less than 1MiB)";
  // The disk check sees the converted size: 5MB is 5 / 1024, written 0.00GiB and refused, while
  // 6MB rounds up to 0.01GiB. 0GB passes because checkQuota exempts the exact text 0GiB. Memory
  // keeps its digits, so 1MB becomes 1MiB and passes. The memory rows carry a good --hd because
  // PlanCreation fails without one.
  const Case cases[] = {
      {{.hd = "0MB"}, kHd},
      {{.hd = "5MB"}, kHd},
      {{.hd = "0MiB"}, kHd},
      {{.hd = "-512MB"}, kHd},
      {{.hd = "-1GiB"}, kHd},
      {{.hd = "0.0001GB"}, kHd},
      {{.hd = "0.00GiB"}, kHd},
      {{.hd = "6MB"}, nullptr},  // 0.01GiB: 10MiB
      {{.hd = "0GB"}, nullptr},
      {{.hd = "0GiB"}, nullptr},
      {{.hd = "1MiB"}, kHd},  // 0.00GiB after conversion
      {{.mem = "0MB", .hd = "1GB"}, kMem},
      {{.mem = "0.5MB", .hd = "1GB"}, kMem},
      {{.mem = "-512MB", .hd = "1GB"}, kMem},
      {{.mem = "0GB", .hd = "1GB"}, kMem},
      {{.mem = "0.0001GiB", .hd = "1GB"}, kMem},
      {{.mem = "1MB", .hd = "1GB"}, nullptr},
      {{.mem = "0.5GB", .hd = "1GB"}, nullptr},
      {{.mem = "0", .hd = "1GB"}, nullptr},
  };
  for (const auto& c : cases) {
    const std::string given = c.options.mem + " " + c.options.hd;
    // One expected text serves both plans: they share memoryLimit and checkQuota, and each refused
    // size here gets through its converter first.
    auto creation = PlanCreation(c.options);
    auto resources = PlanResources(c.options);
    if (c.error) {
      ASSERT_FALSE(creation) << given;
      EXPECT_EQ(creation.error().message, c.error) << given;
      ASSERT_FALSE(resources) << given;
      EXPECT_EQ(resources.error().message, c.error) << given;
    } else {
      EXPECT_TRUE(creation) << given << ": " << creation.error().message;
      EXPECT_TRUE(resources) << given << ": " << resources.error().message;
    }
  }
}

}  // namespace
}  // namespace zarn
