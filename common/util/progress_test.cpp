#include "common/util/progress.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

using std::chrono::milliseconds;

// One moment of the work: at `at` (from the start) it reached `state`, or
// with `finish` it ended there.
struct Step {
  int at;
  std::string state;
  bool finish = false;
};

struct Case {
  const char* name;
  bool terminal;
  std::vector<Step> steps;
  std::vector<std::string> lines;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Each tenth of a second from 100 ms to `until`, the state its time.
std::vector<Step> Tenths(int until, bool finish) {
  std::vector<Step> steps;
  for (int at = 100; at <= until; at += 100) {
    steps.push_back({at, std::to_string(at)});
  }
  steps.back().finish = finish;
  return steps;
}

const Case kCases[] = {
    {"QuickWorkPrintsNothing", true, Tenths(900, true), {}},
    {"ALineEachSecondWithTheStateThen", true, Tenths(3500, false), {"1000", "2000", "3000"}},
    {"TheEndShowsTheLastState", true, Tenths(3500, true), {"1000", "2000", "3000", "3500"}},
    {"TheEndIsNotShownTwice", true, Tenths(2000, true), {"1000", "2000"}},
    // A pause longer than the interval gives one line after it, not one
    // for each second missed.
    {"APauseGivesOneLine",
     true,
     {{100, "a"}, {5000, "b"}, {5100, "c"}, {5900, "d"}, {6000, "e"}},
     {"b", "e"}},
    // A clock set back starts a new interval rather than stopping the
    // lines until it has caught up again.
    {"AClockSetBackStartsAnInterval",
     true,
     {{1000, "a"}, {-60000, "b"}, {-59500, "c"}, {-59000, "d"}},
     {"a", "d"}},
    {"NoTerminalNoLines", false, Tenths(3500, true), {}},
};

class ProgressLineCases : public ::testing::TestWithParam<Case> {};

TEST_P(ProgressLineCases, Lines) {
  const Case& c = GetParam();
  const auto start = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  auto now = start;
  std::vector<std::string> printed;
  int asked = 0;
  ProgressLine line(
      c.terminal, [&](std::string_view text) { printed.emplace_back(text); }, [&] { return now; });
  for (const Step& step : c.steps) {
    now = start + milliseconds(step.at);
    auto text = [&] {
      ++asked;
      return step.state;
    };
    if (step.finish) {
      line.Finish(text);
    } else {
      line.Update(text);
    }
  }
  EXPECT_EQ(printed, c.lines);
  // The text is made only for a line that may be printed (and, at the end,
  // compared with the last one).
  EXPECT_LE(asked, static_cast<int>(c.lines.size()) + (c.terminal ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Progress, ProgressLineCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MebibytesOf, WholeMebibytesOfTheTotal) {
  EXPECT_EQ(MebibytesOf(0, uint64_t{800} << 20), "0 MiB of 800 MiB");
  EXPECT_EQ(MebibytesOf((uint64_t{120} << 20) + 999, (uint64_t{800} << 20) + 1),
            "120 MiB of 800 MiB");
  EXPECT_EQ(MebibytesOf(uint64_t{9} << 30, uint64_t{9} << 30), "9216 MiB of 9216 MiB");
}

}  // namespace
}  // namespace zarn
