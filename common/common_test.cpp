/*
 * Tests the program runners and the small helpers for addresses, names, number patterns and sizes.
 * The runners start real programs such as /bin/sh, and IPof reads the real loopback interface, so
 * these tests need a Linux-like host. The other tests work on plain values, mostly as tables of
 * input and expected result, and many of the refused inputs sit just past the edge of a rule.
 */
#include "common/common.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "common/util/text.h"

namespace zarn {
namespace {

// The runners against real programs: the texts callers put into messages.
TEST(RunCommandStderr, FailureTextIsStandardErrorLiterally) {
  // The percent sign and the final newline must survive: the text is not used as a format string
  // and not trimmed.
  auto status = runCommandStderr("/bin/sh", {"-c", "echo 'disk 100% full' >&2; exit 3"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "disk 100% full\n");
}

TEST(RunCommandStderr, SilentOrMissingProgramFailsWithEmptyText) {
  // One program runs and writes nothing, the other cannot be started. A caller can't tell them
  // apart by the text and must not count on it being there.
  for (const auto& program : {std::string("/bin/false"), std::string("/nonexistent/prog")}) {
    auto status = runCommandStderr(program, {});
    ASSERT_FALSE(status) << program;
    EXPECT_EQ(status.error().message, "") << program;
  }
}

TEST(RunCommandStderr, WarningsOfASuccessfulRunAreDropped) {
  EXPECT_TRUE(runCommandStderr("/bin/sh", {"-c", "echo warning >&2"}));
}

TEST(RunCommand, ReturnsOutputAndExitStatusTogether) {
  auto run = runCommand("/bin/sh", {"-c", "printf 'partial\\n'; echo noise >&2; exit 2"});
  EXPECT_EQ(run.output, "partial\n");
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message, "exit status 2");
}

TEST(RunCommand, ArgumentsReachTheProgramUnsplitAndUnexpanded) {
  // The argument "sh" becomes $0, so "$@" starts at "a b". printf repeats its format for each
  // argument, and the empty last one adds just the final bar.
  auto run = runCommand("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", "*", ""});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.output, "a b|$HOME|*||");
}

TEST(RunCommand, KeepsOutputLargerThanAPipeBuffer) {
  // A program blocks once the pipe is full, so its output has to be read while it still runs. The
  // bytes are all NUL, which also shows that the output is not cut at the first one.
  auto run = runCommand("/bin/sh", {"-c", "head -c 1000000 /dev/zero"});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.output.size(), 1000000u);
}

TEST(RunCommand, StandardInputIsTheNullDevice) {
  // With an inherited terminal, cat would wait for input; the null device ends it at once.
  auto run = runCommand("/bin/sh", {"-c", "cat; echo end"});
  ASSERT_TRUE(run.status);
  EXPECT_EQ(run.output, "end\n");
}

TEST(RunCommand, SignalAndStartFailuresAreNamed) {
  // The shell kills itself, so there is a signal to report and no exit status.
  auto killed = runCommand("/bin/sh", {"-c", "kill -KILL $$"});
  ASSERT_FALSE(killed.status);
  EXPECT_EQ(killed.status.error().message, "signal: killed");

  auto missing = runCommand("no-such-program-zarn", {});
  ASSERT_FALSE(missing.status);
  EXPECT_NE(missing.status.error().message.find("no-such-program-zarn"), std::string::npos);

  auto bad_path = runCommand("/nonexistent/kamcmd", {});
  ASSERT_FALSE(bad_path.status);
  EXPECT_NE(bad_path.status.error().message.find("/nonexistent/kamcmd"), std::string::npos);
}

TEST(RunCommandCombined, InterleavesBothStreamsInOrder) {
  // Both streams have to share one pipe to keep this order; two separate captures could not tell
  // that err came between the others.
  auto status = runCommandCombined("/bin/sh", {"-c", "echo out; echo err >&2; echo out2; exit 1"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "out\nerr\nout2\n");
}

TEST(RunCommandQuiet, ReportsTheProcessError) {
  EXPECT_TRUE(runCommandQuiet("/bin/true", {}));
  auto status = runCommandQuiet("/bin/sh", {"-c", "echo hidden; exit 7"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "exit status 7");
}

// The last byte goes, whatever it is: without a newline the name loses its "t", and "\r\n" leaves
// the "\r". A lone newline gives an empty name without an error; only empty output fails.
TEST(GetFQDN, RemovesExactlyOneByte) {
  struct Case {
    std::string output;
    std::string name;
  } cases[] = {
      {"pbx.example.net\n", "pbx.example.net"},
      {"pbx.example.net", "pbx.example.ne"},
      {"\n", ""},
      {"pbx\r\n", "pbx\r"},
  };
  for (const auto& c : cases) {
    auto name = FQDNFromOutput(c.output);
    ASSERT_TRUE(name) << c.output;
    EXPECT_EQ(*name, c.name);
  }
  auto empty = FQDNFromOutput("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "no FQDN configured for the server");
}

InterfaceAddress V4(const char* text) {
  InterfaceAddress a;
  a.family = AF_INET;
  inet_pton(AF_INET, text, a.bytes);
  return a;
}

InterfaceAddress V6(const char* text) {
  InterfaceAddress a;
  a.family = AF_INET6;
  inet_pton(AF_INET6, text, a.bytes);
  return a;
}

TEST(FirstIPv4, TakesTheFirstAddressWithAnIPv4Form) {
  EXPECT_EQ(FirstIPv4({V6("fe80::1"), V4("10.0.3.1"), V4("10.0.3.2")}), "10.0.3.1");
  // The second address is an IPv4 address mapped into IPv6. It has an IPv4 form, so it wins over
  // the plain one that follows.
  EXPECT_EQ(FirstIPv4({V6("fd42::1"), V6("::ffff:10.9.8.7"), V4("10.0.3.1")}), "10.9.8.7");
  EXPECT_EQ(FirstIPv4({V4("10.0.0.1")}), "10.0.0.1");  // no leading zeros
  EXPECT_EQ(FirstIPv4({V6("fe80::1"), V6("fd42::2")}), "");
  EXPECT_EQ(FirstIPv4({}), "");
}

TEST(IPof, MissingInterfaceAndInterfaceWithoutIPv4) {
  auto missing = IPof("zarn-no-such0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no such network interface"), std::string::npos);
  auto loopback = IPof("lo");
  ASSERT_TRUE(loopback) << loopback.error().message;
  EXPECT_EQ(*loopback, "127.0.0.1");
}

TEST(IPv4NetworkTest, ContainsAndText) {
  auto network = ParseIPv4Network("10.231.7.1/24");
  ASSERT_TRUE(network);
  EXPECT_EQ(network->Text(), "10.231.7.0/24");
  EXPECT_TRUE(network->Contains("10.231.7.200"));
  EXPECT_FALSE(network->Contains("10.231.8.1"));
  EXPECT_FALSE(network->Contains("172.17.0.1"));
  EXPECT_FALSE(network->Contains("10.231.7.200 "));
  EXPECT_FALSE(network->Contains(""));
  // The edge cases of the prefix: /0 holds each IPv4 address, /32 exactly one. A mask for /0 needs
  // care, as shifting a 32-bit value by 32 is undefined in C++.
  auto all = ParseIPv4Network("0.0.0.0/0");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains("192.168.1.1"));
  auto host = ParseIPv4Network("10.0.0.5/32");
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->Contains("10.0.0.5"));
  EXPECT_FALSE(host->Contains("10.0.0.4"));
  for (const char* bad : {"10.0.3.1", "10.0.3.1/33", "10.0.3.1/", "10.0.3/24", "x/24",
                          "10.0.3.1/24x", "10.0.3.1/-1"}) {
    EXPECT_FALSE(ParseIPv4Network(bad)) << bad;
  }
}

TEST(ContainerNameVal, Rule) {
  const std::string letters64(64, 'a');
  for (const std::string name : {"a", "A", "web-01", "Web-01", "a1", "x-y-z9", letters64.c_str()}) {
    EXPECT_TRUE(ContainerNameVal(name)) << name;
  }
  const std::string letters65(65, 'a');
  // The name after "w\xC3\xA9" begins with the Kelvin sign, which Unicode case folding turns into
  // a plain k. Its e is written \x65 because a letter e right after \xAA would be read as part of
  // that escape.
  for (const std::string name :
       {"", letters65.c_str(), "-web", "web-", "1web", "web_01", "web.01", "web 01", "web01\n",
        "\nweb01", "w\xC3\xA9", "\xE2\x84\xAA\x65lvin", "web01\r"}) {
    EXPECT_FALSE(ContainerNameVal(name)) << name;
  }
  // The length is passed because the literal would otherwise end at the NUL and leave the valid
  // name "web".
  EXPECT_FALSE(ContainerNameVal(std::string("web\0x", 5)));
}

TEST(MemberNameVal, HostNameRule) {
  const std::string label63(63, 'm');
  const std::string two_labels = label63 + ".b";
  const std::string label64 = label63 + "m";
  for (const std::string name :
       {"m1", "M-2", "node1.example.net", "1", label63.c_str(), two_labels.c_str()}) {
    EXPECT_TRUE(MemberNameVal(name)) << name;
  }
  // A leading hyphen is refused, so a member name such as "--target" can't be taken for an option
  // of lxc. A label may have 63 characters, and label64 is one over.
  for (const std::string name : {"", "-m1", "m1-", "m 1", "m1/..", "m1.", ".m1", "a..b", "m_1",
                                 "m1\n", label64.c_str(), "--target", "m\xC3\xA9"}) {
    EXPECT_FALSE(MemberNameVal(name)) << name;
  }
  EXPECT_FALSE(MemberNameVal(std::string(254, 'a')));
}

TEST(IPv4Val, DottedDecimalOnly) {
  for (const std::string address : {"10.0.3.15", "0.0.0.0", "255.255.255.255"}) {
    EXPECT_TRUE(IPv4Val(address)) << address;
  }
  // Some parsers read "010" as octal 8, so a leading zero is refused and not interpreted.
  for (const std::string address : {"", "10.0.3", "10.0.3.256", "010.0.3.1", "10.0.3.1 ",
                                    "10.0.3.1\n", "0x0a.0.3.1", "::1", "1\"2", "10.0.3.1/24"}) {
    EXPECT_FALSE(IPv4Val(address)) << address;
  }
  EXPECT_FALSE(IPv4Val(std::string("10.0.3.1\0x", 10)));
}

TEST(DIDPatternVal, Rule) {
  for (const std::string pattern : {"123", "12*", "^1[0-9]-", "1,2", "?", "0049*"}) {
    EXPECT_TRUE(DIDPatternVal(pattern)) << pattern;
  }
  for (const std::string pattern : {"", "+123", "12 3", "12a", "1.2", "12\n", "12$"}) {
    EXPECT_FALSE(DIDPatternVal(pattern)) << pattern;
  }
}

TEST(SampleNumber, ANumberThePatternMatches) {
  struct Case {
    const char* pattern;
    MatchKind kind;
    const char* number;
  };
  // A set gives its lowest matching digit and "?" gives 0, so "49[2-4]?1" becomes 49, 2, 0, 1. A
  // star adds nothing unless it stands alone. A "]" right after the opening bracket belongs to the
  // set, so "[]1]" gives 1, and a bracket that is not closed is taken literally.
  const Case cases[] = {
      {"4930123*", MatchKind::kShell, "4930123"},
      {"4940555[0-9]", MatchKind::kShell, "49405550"},
      {"49[2-4]?1", MatchKind::kShell, "49201"},
      {"49[!0-3]5", MatchKind::kShell, "4945"},
      {"49[^0-8]5", MatchKind::kShell, "4995"},
      {"49[]1]5", MatchKind::kShell, "4915"},
      {"*", MatchKind::kShell, "0"},
      {"+44^2*", MatchKind::kShell, "+44^2"},
      {"49[5", MatchKind::kShell, "49[5"},
      {"49[!0-9]", MatchKind::kShell, "49["},  // no digit: the first character it admits
      {"4930123", MatchKind::kExact, "4930123"},
      {"^49.*", MatchKind::kOther, ""},
      {"", MatchKind::kShell, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SampleNumber(c.pattern, c.kind), c.number) << c.pattern;
  }
}

TEST(EscapeControl, EveryControlCharacterStaysOnOneLine) {
  EXPECT_EQ(EscapeControl("web01"), "web01");
  EXPECT_EQ(EscapeControl("a\nb\tc\rd\x1b[31m\x7f"), "a\\nb\\tc\\rd\\x1b[31m\\x7f");
  EXPECT_EQ(EscapeControl(std::string("x\0y", 3)), "x\\x00y");
  // Backslashes are doubled, so a typed "\n" can't be mistaken for an escaped newline.
  EXPECT_EQ(EscapeControl("C:\\n"), "C:\\\\n");
  EXPECT_EQ(EscapeControl("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(ParseDecimal, AcceptsPlainDecimalNotationOnly) {
  struct Case {
    const char* text;
    double value;
  } good[] = {{"1", 1},      {"+1", 1},  {"-1.5", -1.5}, {"2.5e-1", 0.25},
              {".5", 0.5},   {"5.", 5},  {"1E2", 100},   {"1e+2", 100},
              {"1e-400", 0}, {"007", 7}, {"-0", -0.0},   {"1e308", 1e308}};
  for (const auto& c : good) {
    auto value = ParseDecimal(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
  for (const char* text : {"", " 1", "1 ", "50%", "1e400", "-1e400", "inf", "nan", "0x10", "1e",
                           ".", "+", "1_000", "1,5", "e5", "--1"}) {
    EXPECT_FALSE(ParseDecimal(text)) << text;
  }
}

// Sizes in GB or GiB keep their number as text, unchecked, so even "xGiB" passes. MB and MiB are
// both divided by 1024 and rounded to two places: 1000 / 1024 = 0.977 gives 0.98GiB, and 5MB ends
// up as 0.00GiB.
TEST(ConvertHDQuota, Table) {
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {{"15GiB", "15GiB"},     {"3.5GiB", "3.5GiB"},   {"15GB", "15GiB"},
               {"0GB", "0GiB"},        {"GB", "GiB"},          {"512MB", "0.50GiB"},
               {"512MiB", "0.50GiB"},  {"1536MiB", "1.50GiB"}, {"1000MB", "0.98GiB"},
               {"100MB", "0.10GiB"},   {"5MB", "0.00GiB"},     {"10240MiB", "10.00GiB"},
               {"-512MB", "-0.50GiB"}, {"xGiB", "xGiB"},       {"5.12MB", "0.01GiB"}};
  for (const auto& c : cases) {
    auto quota = ConvertHDQuota(c.input);
    ASSERT_TRUE(quota) << c.input;
    EXPECT_EQ(*quota, c.output) << c.input;
  }
  for (const char* input : {"MB", "abcMiB", " 5MB", "1e400MB"}) {
    auto quota = ConvertHDQuota(input);
    ASSERT_FALSE(quota) << input;
    EXPECT_EQ(quota.error().message, "wrong --hd parameter format") << input;
  }
  // Suffixes are matched exactly, so lower case and a trailing space count as unknown.
  for (const char* input : {"", "0", "15", "15gb", "2TB", "15GiB "}) {
    auto quota = ConvertHDQuota(input);
    ASSERT_FALSE(quota) << input;
    EXPECT_EQ(quota.error().message, "wrong --hd parameter format (unknown suffix)") << input;
  }
}

// 12.5, 13.5 and 0.125 are exact in binary, so these are true ties and go to the even digit. A
// small negative number keeps its sign as "-0", and large ones are written out without an
// exponent.
TEST(FormatFixed, RoundsExactHalvesToEven) {
  EXPECT_EQ(FormatFixed(12.5, 0), "12");
  EXPECT_EQ(FormatFixed(13.5, 0), "14");
  EXPECT_EQ(FormatFixed(0.125, 2), "0.12");
  EXPECT_EQ(FormatFixed(-0.4, 0), "-0");
  EXPECT_EQ(FormatFixed(1e22, 0), "10000000000000000000000");
}

}  // namespace
}  // namespace zarn
