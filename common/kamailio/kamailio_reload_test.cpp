/*
 * Checks the reload in two layers: first kamailioReload alone against scripted kamcmd replies,
 * then TakeReloadTicket and AwaitReload on top of it, against a ledger held in memory. Commands
 * and pauses land in one ordered transcript, so an extra, missing or misplaced step fails a
 * comparison. Concurrent runs are played one after another: tickets are taken up front or inside a
 * pause hook, then awaited in turn. Time moves only when a test or a pause hook sets the scripted
 * clock, which lets the waits be checked to the millisecond. The last test looks at
 * LocalReloadTurn and needs nothing but settings.
 */
#include "common/kamailio/kamailio_reload.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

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

// Each command serves both as the key for its scripted answer and as the source of the expected
// transcript entry.
const Lines kDispatcher{"/usr/sbin/kamcmd", "dispatcher.reload"};
const Lines kDomain{"/usr/sbin/kamcmd", "domain.reload"};
const Lines kDialplan{"/usr/sbin/kamcmd", "dialplan.reload"};
const Lines kHtable{"/usr/sbin/kamcmd", "htable.reload", "did"};
const Lines kMtree{"/usr/sbin/kamcmd", "mtree.reload", "did_prefix"};
const std::string kPause = "sleep 1000ms";

// The transcript entry of a command whose standard output is captured, as it must be for the
// reload to find an "error: ..." line there.
std::string Step(const Lines& command) {
  return RunLine(Capture::kStdout, command);
}

// What Kamailio 5.6's kamcmd prints on success.
void AllSucceed(ScriptedSystem& sys) {
  // The DID steps get answers too, even for tests that expect only the first two commands, so a
  // DID step run by mistake shows up in the transcript comparison.
  sys.Answer(kDispatcher, Ok("Ok. Dispatcher successfully reloaded.\n"));
  sys.Answer(kDomain, Ok());
  sys.Answer(kDialplan, Ok());
  sys.Answer(kHtable, Ok("Ok. Htable reloaded.\n"));
  sys.Answer(kMtree, Ok("Ok. Mtree reloaded.\n"));
}

TEST(KamailioReloadTest, ReloadsDispatcherDomainAndTheDidStructuresInOrderAndPrintsNothing) {
  ScriptedSystem sys;
  AllSucceed(sys);
  // Without an argument the rules count as changed, so all five steps run.
  EXPECT_TRUE(kamailioReload());
  EXPECT_EQ(sys.transcript(), (Lines{Step(kDispatcher), Step(kDomain), Step(kDialplan),
                                     Step(kHtable), Step(kMtree)}));
  EXPECT_EQ(sys.printed(), "");
}

TEST(KamailioReloadTest, WithoutChangedDidRulesOnlyDispatcherAndDomainAreReloaded) {
  ScriptedSystem sys;
  AllSucceed(sys);
  EXPECT_TRUE(kamailioReload(DidRules::kUnchanged));
  EXPECT_EQ(sys.transcript(), (Lines{Step(kDispatcher), Step(kDomain)}));
}

// One way a single step can fail; the other steps are scripted to succeed, so the error can come
// from nowhere else.
struct StepFailure {
  const char* name;
  int failing_step;  // 0 dispatcher, 1 domain, 2 dialplan, 3 htable, 4 mtree
  ProcessResult answer;
  std::string error;
};

// googletest finds this by argument-dependent lookup and shows the case's name instead of the
// bytes of the struct.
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
    {"HashOfExactNumbersNotLoaded", 3, Ok("error: 500 - Htable reload failed\n"),
     "error: 500 - Htable reload failed"},
    {"TreeOfPrefixesUnknown", 4, Ok("error: 404 - Mtree not found\n"),
     "error: 404 - Mtree not found"},
};

// Empty on purpose: it only carries the parameter into TEST_P.
class ReloadStepFailureTest : public ::testing::TestWithParam<StepFailure> {};

TEST_P(ReloadStepFailureTest, EndsTheReloadWithThatStepsError) {
  const StepFailure& c = GetParam();
  const Lines* steps[] = {&kDispatcher, &kDomain, &kDialplan, &kHtable, &kMtree};
  ScriptedSystem sys;
  // Steps after the failing one are answered as well, so running on past the failure would be seen
  // as extra transcript entries.
  for (int i = 0; i < 5; ++i) {
    sys.Answer(*steps[i], i == c.failing_step ? c.answer : Ok());
  }
  auto reloaded = kamailioReload();
  ASSERT_FALSE(reloaded);
  // The message is the bare reply line: "warming up\r\nerror: 500 - Dialplan Reload Failed\r\n"
  // must lose both its first line and the trailing "\r".
  EXPECT_EQ(reloaded.error().message, c.error);
  Lines expected;
  // The failing step itself is included: failing_step 2 expects dispatcher, domain and dialplan.
  for (int i = 0; i <= c.failing_step; ++i) {
    expected.push_back(Step(*steps[i]));
  }
  EXPECT_EQ(sys.transcript(), expected) << "later steps must not run, nor any retry";
}

// googletest accepts only letters, digits and underscores in these names and needs them to be
// distinct, which binds the name field of every case.
INSTANTIATE_TEST_SUITE_P(Kamcmd, ReloadStepFailureTest, ::testing::ValuesIn(kStepFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KamailioReloadTest, OngoingReloadIsRetriedAfterOneSecondPauses) {
  ScriptedSystem sys;
  // The count makes this answer serve the first two calls; the third gets the success that
  // follows.
  sys.Answer(kDispatcher, Ok("error: 500 - Ongoing reload\n"), 2);
  sys.Answer(kDispatcher, Ok("Ok. Dispatcher successfully reloaded.\n"));
  sys.Answer(kDomain, Ok());
  // Lower case here, capitalised above: both spellings must be retried. The retry resumes at the
  // refused step, so dispatcher and domain are not run again.
  sys.Answer(kDialplan, Ok("error: 500 - ongoing reload\n"));
  sys.Answer(kDialplan, Ok());
  sys.Answer(kHtable, Ok());
  sys.Answer(kMtree, Ok());
  EXPECT_TRUE(kamailioReload());
  EXPECT_EQ(sys.transcript(), (Lines{Step(kDispatcher), kPause, Step(kDispatcher), kPause,
                                     Step(kDispatcher), Step(kDomain), Step(kDialplan), kPause,
                                     Step(kDialplan), Step(kHtable), Step(kMtree)}));
}

TEST(KamailioReloadTest, OngoingReloadGivesUpAfterSixSeconds) {
  ScriptedSystem sys;
  // The last answer scripted for a command keeps being given, so this one refusal serves all seven
  // tries.
  sys.Answer(kDispatcher, Ok("error: 500 - Ongoing reload\n"));
  auto reloaded = kamailioReload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message, "error: 500 - Ongoing reload");
  // With tries at 0, 1, ... 6 seconds there are six pauses between seven tries, and none after the
  // last.
  EXPECT_EQ(sys.sleeps(), 6);
  EXPECT_EQ(sys.runs().size(), 7u) << "the first try and six more; domain and dialplan not run";
}

TEST(KamailioReloadTest, OnlyTheExactOngoingReplyIsRetried) {
  ScriptedSystem sys;
  // The reply begins like the refusal but goes on, so a prefix match would wrongly retry it; it
  // must fail at once, without a pause.
  sys.Answer(kDispatcher, Ok("error: 500 - Ongoing reload of something else\n"));
  auto reloaded = kamailioReload();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().message, "error: 500 - Ongoing reload of something else");
  EXPECT_EQ(sys.sleeps(), 0);
}

// ---- rounds shared by concurrent runs ----

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed start, so that expected times are exact sums such as kT0 + kDelta.
const Clock::time_point kT0 = Clock::time_point(seconds(1'800'000'000));
constexpr seconds kDelta{5};  // Kamailio's default reload_delta

// The ledger in memory, as the database keeps it for every run on the host.
// Each of its calls can be made to fail; the turn is checked the way the
// named lock would make it hold.
class FakeLedger final : public ReloadLedger {
 public:
  // Round number n sits at rounds[n - 1]. An empty `ended` means the round is still running or its
  // run died, and `error` has a meaning only once `ended` is set.
  struct Round {
    Clock::time_point began;
    std::optional<Clock::time_point> ended;
    std::optional<std::string> error;
  };
  std::vector<Round> rounds;
  // The keys must match the method names exactly: a misspelt one matches no call, and the failure
  // would silently not happen.
  std::map<std::string, std::string> failures;  // call -> its error
  bool turn_held = false;
  bool others_at_work = false;

  Result<int64_t> LastBegun() override {
    // Checked without the turn, because a ticket is taken outside it. The count includes rounds
    // that have not ended: with none begun the answer is 0 and the ticket says 1.
    TRY(Call("LastBegun"));
    return static_cast<int64_t>(rounds.size());
  }
  Status TakeTurn() override {
    // A scripted failure returns before turn_held is set, so a run that did not get the turn
    // leaves it free.
    TRY(Call("TakeTurn"));
    EXPECT_FALSE(turn_held) << "one turn at a time";
    turn_held = true;
    return {};
  }
  void EndTurn() override { turn_held = false; }
  Result<std::optional<EndedRound>> FirstEnded(int64_t from) override {
    TRY(CallWithTurn("FirstEnded"));
    // Numbers start at 1, so a smaller `from` is raised to keep n - 1 a valid index. Rounds
    // without an end are passed over: if round 1 died and round 2 ended, a ticket for round 1 gets
    // the outcome of round 2.
    for (auto n = static_cast<size_t>(std::max<int64_t>(from, 1)); n <= rounds.size(); ++n) {
      if (rounds[n - 1].ended) {
        return EndedRound{static_cast<int64_t>(n), rounds[n - 1].error};
      }
    }
    return std::nullopt;
  }
  Result<std::optional<Clock::time_point>> LastActivity() override {
    TRY(CallWithTurn("LastActivity"));
    if (rounds.empty()) {
      return std::nullopt;
    }
    return rounds.back().ended.value_or(rounds.back().began);
  }
  Result<int64_t> Begin(Clock::time_point now) override {
    TRY(CallWithTurn("Begin"));
    // Only the beginning is known yet. The size after the push is the new round's number, 1 for
    // the first.
    rounds.push_back({now, std::nullopt, std::nullopt});
    return static_cast<int64_t>(rounds.size());
  }
  Status End(int64_t round, Clock::time_point now, const Status& outcome) override {
    TRY(CallWithTurn("End"));
    // at() throws for a number that was never begun, instead of writing outside the vector.
    Round& r = rounds.at(static_cast<size_t>(round) - 1);
    r.ended = now;
    if (!outcome) {
      r.error = outcome.error().message;
    }
    return {};
  }
  Status WantDidReload() override {
    // Needs no turn, since a run states its wish before taking its ticket. In the opposite order a
    // round could begin and read the wishes in between, then serve the ticket without the DID
    // structures.
    TRY(Call("WantDidReload"));
    wishes.push_back(next_wish++);
    return {};
  }
  Result<std::optional<int64_t>> DidReloadWanted() override {
    TRY(CallWithTurn("DidReloadWanted"));
    if (wishes.empty()) {
      return std::nullopt;
    }
    // Wishes are numbered upwards and appended, so the last one is the newest.
    return wishes.back();
  }
  Status DidReloadServed(int64_t upto) override {
    TRY(CallWithTurn("DidReloadServed"));
    // The bound is inclusive. With wishes 1, 2 and 3 and `upto` 2, wish 3 stays: it may have come
    // after the round read what was wanted, so the round cannot vouch for it.
    std::erase_if(wishes, [&](int64_t wish) { return wish <= upto; });
    return {};
  }
  bool OthersAtWork() override { return others_at_work; }

  std::vector<int64_t> wishes;  // of runs that changed DID rules, unserved
  // Not reset when wishes are served, so a later wish always has a higher number than any bound
  // read earlier.
  int64_t next_wish = 1;

 private:
  Status Call(const std::string& name) {
    if (auto it = failures.find(name); it != failures.end()) {
      return fail(it->second);
    }
    return {};
  }
  // For the calls that the interface allows only with the turn held. EXPECT rather than ASSERT
  // records the breach and lets the call go on.
  Status CallWithTurn(const std::string& name) {
    EXPECT_TRUE(turn_held) << name << " without the turn";
    return Call(name);
  }
};

// The scripted system with a clock that moves on by every pause, and a
// ledger; each pause is checked to be made without the turn.
class ReloadRoundsTest : public ::testing::Test {
 protected:
  ReloadRoundsTest() {
    sys.set_now(kT0);
    // A test that sets its own OnSleep replaces this hook, and with it the check of the turn, the
    // moving clock and during_pause.
    sys.OnSleep([this](milliseconds duration) {
      EXPECT_FALSE(ledger.turn_held) << "a pause with the turn held keeps everyone waiting";
      sys.set_now(sys.Now() + duration);
      if (during_pause) {
        // The hook is cleared before it is called, so it runs once even if it pauses itself. The
        // clock has already moved on by then.
        std::exchange(during_pause, nullptr)();
      }
    });
  }

  ReloadTicket Ticket() {
    auto ticket = TakeReloadTicket(ledger);
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // ticket that was obtained.
    EXPECT_TRUE(ticket) << ticket.error().message;
    return ticket.value_or(ReloadTicket{});
  }
  // A round that no run with changed DID rules waits for.
  Lines Round() { return {Step(kDispatcher), Step(kDomain)}; }
  Lines RoundWithDidStructures() {
    return {Step(kDispatcher), Step(kDomain), Step(kDialplan), Step(kHtable), Step(kMtree)};
  }

  ScriptedSystem sys;
  FakeLedger ledger;
  std::function<void()> during_pause;  // run once, at the next pause
};

TEST_F(ReloadRoundsTest, OneRoundServesEveryRunThatCommittedBeforeItBegan) {
  AllSucceed(sys);
  // All three are taken before any round has begun, which is why each says 1.
  const ReloadTicket tickets[] = {Ticket(), Ticket(), Ticket()};
  for (const auto& ticket : tickets) {
    EXPECT_EQ(ticket.round, 1);
    EXPECT_TRUE(AwaitReload(ledger, ticket, kDelta));
  }
  // No pause comes first either: an empty ledger has no last activity to keep a distance from.
  EXPECT_EQ(sys.transcript(), Round()) << "the first run reloads for all three";
  ASSERT_EQ(ledger.rounds.size(), 1u);
  EXPECT_FALSE(ledger.turn_held);
}

// A launch beside an import: the one round reloads the DID structures for
// the import; a wish is let go only by a round that succeeded.
TEST_F(ReloadRoundsTest, TheDidStructuresAreReloadedInTheRoundsThatCarryAChangeOfRulesOnly) {
  sys.Answer(kDispatcher, Ok());
  sys.Answer(kDomain, Ok());
  ASSERT_TRUE(AwaitReload(ledger, Ticket(), kDelta));  // a launch alone
  EXPECT_EQ(sys.transcript(), Round());
  // Clears the transcript but keeps the scripted answers, as the later rounds rely on.
  sys.Forget();

  // Ten seconds after round 1 ended is more than kDelta, so the transcripts below hold no pause.
  sys.set_now(kT0 + seconds(10));
  // The wish is kept in the ledger, not in the ticket, so the launch that makes the round also
  // carries the import's wish.
  ASSERT_TRUE(ledger.WantDidReload());  // an import
  const ReloadTicket import = Ticket();
  const ReloadTicket launch = Ticket();
  sys.Answer(kDispatcher, Ok());
  sys.Answer(kDomain, Ok());
  sys.Answer(kDialplan, Ok());
  sys.Answer(kHtable, Ok("error: 500 - Htable reload failed\n"));
  sys.Answer(kHtable, Ok());  // from the next round on
  sys.Answer(kMtree, Ok());
  auto failed = AwaitReload(ledger, launch, kDelta);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error: 500 - Htable reload failed");
  // Answered from the recorded outcome of round 2; the import makes no round of its own here.
  EXPECT_FALSE(AwaitReload(ledger, import, kDelta)) << "the import's round failed";
  EXPECT_EQ(ledger.wishes.size(), 1u) << "a failed round serves no wish";
  sys.Forget();

  // The next round, whoever makes it, carries the wish again.
  sys.set_now(kT0 + seconds(20));
  auto carried = AwaitReload(ledger, Ticket(), kDelta);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_EQ(sys.transcript(), RoundWithDidStructures());
  EXPECT_TRUE(ledger.wishes.empty());
  sys.Forget();

  sys.set_now(kT0 + seconds(30));
  ASSERT_TRUE(AwaitReload(ledger, Ticket(), kDelta));
  EXPECT_EQ(sys.transcript(), Round()) << "served once, the wish is gone";
}

TEST_F(ReloadRoundsTest, ALaterCommitWaitsOutTheIntervalWithoutTheTurnAndSharesTheNextRound) {
  AllSucceed(sys);
  ASSERT_TRUE(AwaitReload(ledger, Ticket(), kDelta));  // round 1 ends at kT0
  sys.Forget();
  // 1.2 s of the 5 s interval have passed since round 1 ended, which leaves the pause of 3.8 s
  // expected below.
  sys.set_now(kT0 + milliseconds(1200));
  const ReloadTicket second = Ticket();
  EXPECT_EQ(second.round, 2) << "round 1 began before this commit";
  // Another run commits while the second waits out Kamailio's interval: the
  // round that follows the wait began after its commit too.
  std::optional<ReloadTicket> third;
  // Runs while the last round begun is still number 1, so this ticket says 2 as well.
  during_pause = [&] { third = Ticket(); };
  EXPECT_TRUE(AwaitReload(ledger, second, kDelta));
  Lines expected{"sleep 3800ms"};
  for (const auto& step : Round()) {
    expected.push_back(step);
  }
  EXPECT_EQ(sys.transcript(), expected);
  ASSERT_EQ(ledger.rounds.size(), 2u);
  EXPECT_EQ(ledger.rounds[1].began, kT0 + kDelta) << "not a moment before";
  ASSERT_TRUE(third);
  EXPECT_EQ(third->round, 2);
  EXPECT_TRUE(AwaitReload(ledger, *third, kDelta));
  EXPECT_EQ(sys.runs().size(), Round().size()) << "the third run is served by the second's round";
}

TEST_F(ReloadRoundsTest, AFailedRoundFailsEveryRunThatWaitedForItAndTheNextRoundIsMadeAfresh) {
  sys.Answer(kDispatcher, Ok("Ok. Dispatcher successfully reloaded.\n"));
  sys.Answer(kDomain, Ok("error: 400 - Reload of domain tables failed\n"));
  sys.Answer(kDomain, Ok());
  sys.Answer(kDialplan, Ok());
  const ReloadTicket tickets[] = {Ticket(), Ticket(), Ticket()};
  for (const auto& ticket : tickets) {
    auto reloaded = AwaitReload(ledger, ticket, kDelta);
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().message, "error: 400 - Reload of domain tables failed");
  }
  // runs() lists commands without pauses: two commands in all, though three runs asked for the
  // outcome.
  EXPECT_EQ(sys.runs(), (Lines{Step(kDispatcher), Step(kDomain)}));
  // The runs' undo commits and waits for a round of its own.
  sys.Forget();
  // The clock still stands where the failed round ended, so the whole 5 s are waited: a failed
  // round counts for the interval like a successful one.
  EXPECT_TRUE(AwaitReload(ledger, Ticket(), kDelta));
  Lines expected{"sleep 5000ms"};
  for (const auto& step : Round()) {
    expected.push_back(step);
  }
  EXPECT_EQ(sys.transcript(), expected);
  ASSERT_EQ(ledger.rounds.size(), 2u);
  EXPECT_EQ(ledger.rounds[0].error, "error: 400 - Reload of domain tables failed");
  EXPECT_EQ(ledger.rounds[1].error, std::nullopt);
}

TEST_F(ReloadRoundsTest, ARoundWhoseRunDiedServesNobody) {
  AllSucceed(sys);
  const ReloadTicket ticket = Ticket();
  // Its run began the round and was killed before it ended (the server
  // released the turn with the connection).
  ledger.rounds.push_back({kT0, std::nullopt, std::nullopt});
  // One second after the dead round began, 4 s of the interval are left. That round has no end to
  // measure from.
  sys.set_now(kT0 + seconds(1));
  EXPECT_TRUE(AwaitReload(ledger, ticket, kDelta));
  Lines expected{"sleep 4000ms"};
  for (const auto& step : Round()) {
    expected.push_back(step);
  }
  EXPECT_EQ(sys.transcript(), expected) << "measured from when the dead round began";
  EXPECT_EQ(ledger.rounds.size(), 2u);
}

TEST_F(ReloadRoundsTest, AClockThatStandsStillOrWasSetBackHoldsTheRoundBackOneIntervalAtMost) {
  AllSucceed(sys);
  ASSERT_TRUE(AwaitReload(ledger, Ticket(), kDelta));  // ends at kT0
  // Set back one hour, the clock shows -3600 s since the last round; a plain subtraction from 5 s
  // would wait 3605 s. The wait must be capped at the interval.
  for (auto now : {kT0, kT0 - std::chrono::hours(1)}) {
    sys.Forget();
    sys.set_now(now);
    // After the pause the clock still says the interval has not passed. The round must begin all
    // the same, or the run would pause for ever.
    sys.OnSleep([](milliseconds) {});  // the clock stands still
    EXPECT_TRUE(AwaitReload(ledger, Ticket(), kDelta));
    Lines expected{"sleep 5000ms"};
    for (const auto& step : Round()) {
      expected.push_back(step);
    }
    EXPECT_EQ(sys.transcript(), expected);
  }
}

// Ten launches started together reach their commits in waves a second
// apart (their address polls): the round the first would begin waits for
// the others still at work, so all of them share it.
TEST_F(ReloadRoundsTest, ARoundWaitsForRunsStillAtWorkAndServesThemToo) {
  AllSucceed(sys);
  const ReloadTicket first = Ticket();
  ledger.others_at_work = true;
  int pauses = 0;
  std::optional<ReloadTicket> second;
  sys.OnSleep([&](milliseconds duration) {
    EXPECT_FALSE(ledger.turn_held) << "a pause with the turn held keeps everyone waiting";
    sys.set_now(sys.Now() + duration);
    // The third pause ends at 300 ms, well within the two seconds allowed. The ticket is taken
    // before the flag drops, as a run commits before it stops counting as at work.
    if (++pauses == 3) {  // the other run commits and waits too
      second = Ticket();
      ledger.others_at_work = false;
    }
  });
  EXPECT_TRUE(AwaitReload(ledger, first, kDelta));
  Lines expected{"sleep 100ms", "sleep 100ms", "sleep 100ms"};
  for (const auto& step : Round()) {
    expected.push_back(step);
  }
  EXPECT_EQ(sys.transcript(), expected);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->round, 1) << "it committed before the round began";
  EXPECT_TRUE(AwaitReload(ledger, *second, kDelta));
  EXPECT_EQ(sys.runs().size(), Round().size()) << "one round for both";
}

// A run at work that never commits (a backup holds its tenant's lock for
// minutes) holds a round back no longer than two seconds, nor longer than
// Kamailio's interval, which is what a run just too late would wait anyway.
TEST_F(ReloadRoundsTest, TheWaitForRunsAtWorkEndsAfterTwoSecondsOrTheIntervalIfShorter) {
  // Pauses are the shorter of two seconds and the interval, divided by 100 ms: 5 s gives 2000 /
  // 100 = 20, 1 s gives 10, and 0 s gives none.
  const struct {
    seconds interval;
    int pauses;
  } cases[] = {{kDelta, 20}, {seconds(1), 10}, {seconds(0), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.count());
    // A fresh system and ledger for each case, hiding those of the fixture, so no earlier round or
    // transcript carries over.
    ScriptedSystem sys;
    sys.set_now(kT0);
    sys.OnSleep([&](milliseconds duration) { sys.set_now(sys.Now() + duration); });
    AllSucceed(sys);
    FakeLedger ledger;
    ledger.others_at_work = true;
    auto ticket = TakeReloadTicket(ledger);
    ASSERT_TRUE(ticket);
    EXPECT_TRUE(AwaitReload(ledger, *ticket, c.interval));
    Lines expected(static_cast<size_t>(c.pauses), "sleep 100ms");
    for (const auto& step : Round()) {
      expected.push_back(step);
    }
    EXPECT_EQ(sys.transcript(), expected);
    ASSERT_EQ(ledger.rounds.size(), 1u);
    EXPECT_EQ(ledger.rounds[0].began, kT0 + milliseconds(100) * c.pauses);
  }
}

// One ledger call that fails, and what the run makes of it. The expected error is also the text
// the failing call gives, so the test shows that it reaches the caller unchanged.
struct LedgerFailure {
  const char* call;
  std::string error;  // what the run ends with; "" for success
  size_t runs;        // kamcmd calls made
};

void PrintTo(const LedgerFailure& c, std::ostream* os) {
  *os << c.call;
}

const LedgerFailure kLedgerFailures[] = {
    {"LastBegun", "Error 2002 (HY000): Can't connect", 0},
    {"TakeTurn", "lock \"zarn-lxc kamailio reload\": still held by another client after 300 s", 0},
    {"FirstEnded", "Error 2002 (HY000): Can't connect", 0},
    {"LastActivity", "Error 2002 (HY000): Can't connect", 0},
    {"Begin", "Error 2002 (HY000): Can't connect", 0},
    // The reload itself was made and succeeded: the run's rows are in.
    {"DidReloadWanted", "Error 2002 (HY000): Can't connect", 0},
    {"End", "", 2},
};

// The rounds fixture takes no parameter itself, so the parameter interface is added beside it.
class LedgerFailureTest : public ReloadRoundsTest,
                          public ::testing::WithParamInterface<LedgerFailure> {};

TEST_P(LedgerFailureTest, EndsTheRunWithTheLedgersErrorUnlessItsRoundWasMade) {
  const LedgerFailure& c = GetParam();
  AllSucceed(sys);
  // An empty error means the run must succeed although the call fails, so a failure text is still
  // put in.
  ledger.failures[c.call] = c.error.empty() ? "Error 2002 (HY000): Can't connect" : c.error;
  auto ticket = TakeReloadTicket(ledger);
  // LastBegun fails while the ticket is being taken; its error then stands for the outcome, and
  // AwaitReload is not called.
  Status reloaded = ticket ? AwaitReload(ledger, *ticket, kDelta) : std::unexpected(ticket.error());
  if (c.error.empty()) {
    EXPECT_TRUE(reloaded) << reloaded.error().message;
  } else {
    ASSERT_FALSE(reloaded);
    EXPECT_EQ(reloaded.error().message, c.error);
  }
  // Zero for the calls made before the first command, including the one that reads the wishes; End
  // comes after both commands of the round, hence 2.
  EXPECT_EQ(sys.runs().size(), c.runs);
  // The turn must be given back on every one of these error paths, or the other runs could not
  // take it.
  EXPECT_FALSE(ledger.turn_held);
}

INSTANTIATE_TEST_SUITE_P(Ledger, LedgerFailureTest, ::testing::ValuesIn(kLedgerFailures),
                         [](const auto& info) { return std::string(info.param.call); });

TEST_F(ReloadRoundsTest, ARoundThatWasNotRecordedAsEndedIsMadeAgainForTheRunsThatWaitForIt) {
  AllSucceed(sys);
  const ReloadTicket first = Ticket();
  const ReloadTicket second = Ticket();
  // Round 1 then stays recorded as begun but not ended, which looks the same to others as a round
  // whose run died.
  ledger.failures["End"] = "Error 2013 (HY000): Lost connection";
  EXPECT_TRUE(AwaitReload(ledger, first, kDelta));
  ledger.failures.clear();
  // This ticket also says 1, but no ended round is found, so the run waits out the interval and
  // makes round 2.
  EXPECT_TRUE(AwaitReload(ledger, second, kDelta));
  EXPECT_EQ(sys.runs().size(), 2 * Round().size())
      << "the second run cannot know that round 1 carried its rows";
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

TEST(LocalReloadTurn, WheneverTheDatabaseIsSharedOrReplicated) {
  Settings single;
  Settings fronts;
  fronts.fronts = {"f1", "f2"};
  Settings nodes;
  nodes.database_nodes = {{"100.64.90.11", 3306}, {"100.64.90.12", 3306}};
  // One front and no list of database nodes: the named lock of the one database server is enough.
  EXPECT_FALSE(LocalReloadTurn(single));
  EXPECT_TRUE(LocalReloadTurn(fronts));
  // Nodes alone suffice, with no fronts listed.
  EXPECT_TRUE(LocalReloadTurn(nodes));
}

}  // namespace
}  // namespace zarn
