#include "common/util/prometheus.h"

#include <gtest/gtest.h>

#include "tests/support/prometheus_text.h"

namespace zarn::prometheus {
namespace {

using zarn::testing::ParsePrometheusText;

// Each escape of a label value: what the format names, and what would
// otherwise end the line or the value or make the file unreadable.
TEST(PrometheusTest, LabelValuesAndHelpTextsAreEscaped) {
  struct Case {
    std::string_view text, label, help;
  };
  const Case kCases[] = {
      {"ok", "ok", "ok"},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"cr\rtab\t\x1b", "cr\\\\x0dtab\\\\x09\\\\x1b", "cr\\\\x0dtab\\\\x09\\\\x1b"},
      {"del\x7f", "del\\\\x7f", "del\\\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e"},
      // Cut, overlong, a surrogate, beyond U+10FFFF.
      {"\xc3 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
       "\\\\xc3 \\\\xc0\\\\xaf \\\\xed\\\\xa0\\\\x80 \\\\xf4\\\\x90\\\\x80\\\\x80",
       "\\\\xc3 \\\\xc0\\\\xaf \\\\xed\\\\xa0\\\\x80 \\\\xf4\\\\x90\\\\x80\\\\x80"},
      {"\xe2\x82", "\\\\xe2\\\\x82", "\\\\xe2\\\\x82"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(EscapeLabelValue(c.text), c.label) << c.text;
    EXPECT_EQ(EscapeHelp(c.text), c.help) << c.text;
  }
}

// Whatever a label value or a help text holds, the exposition reads back
// as the families, samples and values written, each text whole.
TEST(PrometheusTest, HostileTextsReadBackWhole) {
  const std::string_view kHostile[] = {
      "x\"} 1\nzarn_injected 1\n# TYPE zarn_injected gauge", "\\\"", "a,b=\"c\"", "}", "\\",
  };
  for (std::string_view hostile : kHostile) {
    Exposition out;
    out.Family("zarn_a", "gauge", hostile);
    out.Sample({{"name", hostile}, {"kind", "plain"}}, 3);
    out.Sample(-1);
    out.Family("zarn_b_seconds", "gauge", "Plain.");
    out.Sample(1767225600);
    auto parsed = ParsePrometheusText(out.Text());
    ASSERT_TRUE(parsed) << parsed.error().message << "\n" << out.Text();
    ASSERT_EQ(parsed->size(), 2u) << out.Text();
    const auto& a = (*parsed)[0];
    EXPECT_EQ(a.name, "zarn_a");
    EXPECT_EQ(a.help, hostile);
    EXPECT_EQ(a.type, "gauge");
    ASSERT_EQ(a.samples.size(), 2u);
    using Labels = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(a.samples[0].labels, (Labels{{"name", std::string(hostile)}, {"kind", "plain"}}));
    EXPECT_EQ(a.samples[0].value, 3);
    EXPECT_EQ(a.samples[1].labels, Labels{});
    EXPECT_EQ(a.samples[1].value, -1);
    EXPECT_EQ((*parsed)[1].samples.at(0).value, 1767225600);
  }
}

// The reader the tests use refuses what the format does not allow, so a
// test that reads the tool's output back proves it is well formed.
TEST(PrometheusTest, TheStrictReaderRefusesWhatTheFormatDoesNotAllow) {
  const std::string kHead = "# HELP m Help.\n# TYPE m gauge\n";
  const std::string_view kBad[] = {
      "m 1\n",                                     // no help and type
      "# HELP m Help.\nm 1\n",                     // no type
      "# HELP m Help.\n# TYPE m gauge",            // no line feed at the end
      "# HELP m Help.\n# TYPE m dial\nm 1\n",      // no such type
      "# HELP m Help.\n# TYPE n gauge\nm 1\n",     // another family's type
      "# HELP 1m Help.\n# TYPE 1m gauge\n1m 1\n",  // a name's first character
      "# HELP m a \\t\n# TYPE m gauge\nm 1\n",     // an escape a help text has not
  };
  for (std::string_view text : kBad) {
    EXPECT_FALSE(ParsePrometheusText(text)) << text;
  }
  const std::string_view kBadSamples[] = {
      "n 1\n",
      "m{a=\"x\"} 1\nm{a=\"x\"} 2\n",
      "m{a=\"x} 1\n",
      "m{a=\"\\t\"} 1\n",
      "m{a=\"\xc3\"} 1\n",
      "m{a=\"x\",a=\"y\"} 1\n",
      "m{1a=\"x\"} 1\n",
      "m one\n",
      "m 1 x\n",
      "m  1\n",
      "\n",
      "# HELP m Again.\n",
  };
  for (std::string_view sample : kBadSamples) {
    EXPECT_FALSE(ParsePrometheusText(kHead + std::string(sample))) << sample;
  }
  EXPECT_TRUE(ParsePrometheusText(kHead + "m{a=\"x\"} 1\nm{a=\"y\"} 2.5\nm 3 1767225600000\n"));
}

}  // namespace
}  // namespace zarn::prometheus
