/*
 * Checks the Kamailio reload against a scripted system in which no real kamcmd runs. Each test
 * queues answers for the three kamcmd commands, calls kamailioReload() and compares the
 * transcript, which holds commands and pauses in one sequence, so both the order of steps and the
 * waits between tries are tested. The cases cover success, a failure at each step, and the
 * "ongoing reload" reply, the one error that leads to another try.
 */
#include "common/kamalioFunc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scripted_system.h"

namespace zarn {
namespace {

using ::zarn::testing::Exit;
using ::zarn::testing::Lines;
using ::zarn::testing::Ok;
using ::zarn::testing::RunLine;
using ::zarn::testing::ScriptedSystem;

const Lines kDispatcher{"/usr/sbin/kamcmd", "dispatcher.reload"};
const Lines kDomain{"/usr/sbin/kamcmd", "domain.reload"};
const Lines kDialplan{"/usr/sbin/kamcmd", "dialplan.reload"};
// A pause appears in the transcript as a line of its own, between the commands it separates.
const std::string kPause = "sleep 1000ms";

// The transcript line of a command run with its standard output captured; the reload needs that
// output because kamcmd reports some failures only there.
std::string Step(const Lines& command) {
  return RunLine(Capture::kStdout, command);
}

// What Kamailio 5.6's kamcmd prints on success.
void AllSucceed(ScriptedSystem& sys) {
  sys.Answer(kDispatcher, Ok("Ok. Dispatcher successfully reloaded.\n"));
  sys.Answer(kDomain, Ok());
  sys.Answer(kDialplan, Ok());
}

TEST(KamailioReloadTest, ReloadsDispatcherDomainDialplanInOrderAndPrintsNothing) {
  ScriptedSystem sys;
  AllSucceed(sys);
  EXPECT_TRUE(kamailioReload());
  EXPECT_EQ(sys.transcript(), (Lines{Step(kDispatcher), Step(kDomain), Step(kDialplan)}));
  EXPECT_EQ(sys.printed(), "");
}

struct StepFailure {
  const char* name;
  int failing_step;  // 0 dispatcher, 1 domain, 2 dialplan
  ProcessResult answer;
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StepFailure; a failing case is then shown by its name.
void PrintTo(const StepFailure& c, std::ostream* os) {
  *os << c.name;
}

// kamcmd exits 0 when the reload fails inside Kamailio and says so on
// standard output; it exits 255 when the control socket cannot be reached.
const StepFailure kStepFailures[] = {
    {"DispatcherUnreachable", 0, Exit(255, ""), "exit status 255"},
    {"DispatcherReloadFailed", 0, Ok("error: 500 - Reload Failed\n"), "error: 500 - Reload Failed"},
    {"DomainExitStatus", 1, Exit(1), "exit status 1"},
    {"DomainReloadFailed", 1, Ok("error: 400 - Reload of domain tables failed\n"),
     "error: 400 - Reload of domain tables failed"},
    {"DialplanDatabaseDown", 2, Ok("error: 500 - DB Connection Error\n"),
     "error: 500 - DB Connection Error"},
    {"ErrorLineAfterOtherOutput", 2, Ok("warming up\r\nerror: 500 - Dialplan Reload Failed\r\n"),
     "error: 500 - Dialplan Reload Failed"},
    {"UnknownCommandWithoutNewline", 1, Ok("error: 500 - command domain.reload not found"),
     "error: 500 - command domain.reload not found"},
};

class ReloadStepFailureTest : public ::testing::TestWithParam<StepFailure> {};

TEST_P(ReloadStepFailureTest, EndsTheReloadWithThatStepsError) {
  const StepFailure& c = GetParam();
  const Lines* steps[] = {&kDispatcher, &kDomain, &kDialplan};
  ScriptedSystem sys;
  for (int i = 0; i < 3; ++i) {
    // Later steps are scripted to succeed too, so a reload that wrongly went on would show up as
    // extra transcript lines.
    sys.Answer(*steps[i], i == c.failing_step ? c.answer : Ok());
  }
  auto reloaded = kamailioReload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message, c.error);
  Lines expected;
  // The failing step itself is included: with failing_step 1 the dispatcher and domain commands
  // are expected, and dialplan is not.
  for (int i = 0; i <= c.failing_step; ++i) {
    expected.push_back(Step(*steps[i]));
  }
  EXPECT_EQ(sys.transcript(), expected) << "later steps must not run, nor any retry";
}

// The names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Kamcmd, ReloadStepFailureTest, ::testing::ValuesIn(kStepFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KamailioReloadTest, OngoingReloadIsRetriedAfterOneSecondPauses) {
  ScriptedSystem sys;
  // Two busy replies, then success: three dispatcher runs with two pauses between them.
  sys.Answer(kDispatcher, Ok("error: 500 - Ongoing reload\n"), 2);
  sys.Answer(kDispatcher, Ok("Ok. Dispatcher successfully reloaded.\n"));
  sys.Answer(kDomain, Ok());
  // The lower-case "ongoing" must be recognised as well, and a later step gets its own retries
  // without the earlier ones running again.
  sys.Answer(kDialplan, Ok("error: 500 - ongoing reload\n"));
  sys.Answer(kDialplan, Ok());
  EXPECT_TRUE(kamailioReload());
  EXPECT_EQ(sys.transcript(),
            (Lines{Step(kDispatcher), kPause, Step(kDispatcher), kPause, Step(kDispatcher),
                   Step(kDomain), Step(kDialplan), kPause, Step(kDialplan)}));
}

TEST(KamailioReloadTest, OngoingReloadGivesUpAfterSixSeconds) {
  ScriptedSystem sys;
  // The last answer queued for a command repeats, so this one serves all seven runs.
  sys.Answer(kDispatcher, Ok("error: 500 - Ongoing reload\n"));
  auto reloaded = kamailioReload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message, "error: 500 - Ongoing reload");
  EXPECT_EQ(sys.sleeps(), 6);
  EXPECT_EQ(sys.runs().size(), 7u) << "the first try and six more; domain and dialplan not run";
}

TEST(KamailioReloadTest, OnlyTheExactOngoingReplyIsRetried) {
  ScriptedSystem sys;
  // The busy text is only a prefix here, so a prefix match in the reload would wrongly pause and
  // retry.
  sys.Answer(kDispatcher, Ok("error: 500 - Ongoing reload of something else\n"));
  auto reloaded = kamailioReload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message, "error: 500 - Ongoing reload of something else");
  EXPECT_EQ(sys.sleeps(), 0);
}

}  // namespace
}  // namespace zarn
