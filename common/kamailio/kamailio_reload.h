// Kamailio's reloads and how the runs of the tool share them.
//
// A run that has committed rows needs a reload that begins after its commit:
// one that began earlier may have read the tables before the rows were in.
// Any such reload will do, whoever makes it. So every reload is recorded as
// a numbered round in a ledger that all runs of the tool see; a run takes a
// ticket right after its commit (the number the next round will get) and
// waits until that round has ended, making it itself when no other run has.
// A burst of runs then costs one or two rounds instead of one each, and each
// run gets the outcome of the round that carried its rows.
//
// Kamailio refuses a dispatcher or dialplan reload less than its
// reload_delta after the previous one (5 s unless its configuration says
// otherwise, as the host's settings then must). A round is not begun before
// that interval has passed since the last one ended, and no run holds the turn
// while it waits, so the runs that commit meanwhile are served by it too.
// Nor, for up to two seconds (at most that interval), while other runs are
// still at work on tenants: runs started together (ten launches, whose
// address polls a second apart split them into waves) then share one round
// instead of the later ones waiting a whole interval for the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/host/settings.h"
#include "common/util/lock_file.h"
#include "common/util/mysql.h"
#include "common/util/result.h"

namespace zarn {

// Whether a run changed DID routing rules, so that Kamailio's structures of
// DID numbers (common/kamailio/did_routing.h) must be read again.
enum class DidRules { kUnchanged, kChanged };

// Makes the running Kamailio read its dispatcher and domain data again and,
// when DID rules changed, its DID structures: the residual globs
// (dialplan.reload), the hash of exact numbers ("htable.reload did") and the
// tree of prefixes ("mtree.reload did_prefix"), in that order, with
// /usr/sbin/kamcmd. The first step that fails ends
// it: a run that fails gives its process error ("exit status 255"); a reply
// line "error: ..." gives that line. A refused reload because the previous one
// is less than Kamailio's reload_delta ago ("error: 500 - Ongoing reload") is
// tried again every second for up to 6 seconds: the rounds below wait out the
// interval themselves, so this happens only after a reload the tool did not
// make. One round; callers go through AwaitReload.
Status kamailioReload(DidRules rules = DidRules::kChanged);

using Clock = std::chrono::system_clock;

// A round that has ended, and how.
struct EndedRound {
  int64_t number = 0;
  std::optional<std::string> error;  // the reload's failure; none when it succeeded
};

// The rounds of one Kamailio, as every run of the tool that reloads it sees
// them. Rounds are numbered from 1 in the order they begin; one runs at a
// time, only by the run that holds the turn.
class ReloadLedger {
 public:
  virtual ~ReloadLedger() = default;

  // The number of the last round begun (0 before the first). Its answer
  // reflects every round begun before it was asked.
  virtual Result<int64_t> LastBegun() = 0;

  // The turn to look at the ended rounds and to make one: one run at a time.
  virtual Status TakeTurn() = 0;
  virtual void EndTurn() = 0;

  // With the turn held:
  // The first round numbered `from` or later that has ended.
  virtual Result<std::optional<EndedRound>> FirstEnded(int64_t from) = 0;
  // When the last round ended (or began, when its run died before it
  // ended); none before the first.
  virtual Result<std::optional<Clock::time_point>> LastActivity() = 0;
  // Records the next round as begun, before anything is asked of Kamailio;
  // its number.
  virtual Result<int64_t> Begin(Clock::time_point now) = 0;
  // Records how the round ended.
  virtual Status End(int64_t round, Clock::time_point now, const Status& outcome) = 0;

  // Runs that changed DID rules say so before they take their ticket; the
  // run that makes a round reloads the DID structures when any has and
  // not been served yet. Wanted: the newest such wish (none: no wish),
  // asked with the turn held after Begin; Served: every wish up to it was
  // carried by a round that succeeded.
  virtual Status WantDidReload() = 0;
  virtual Result<std::optional<int64_t>> DidReloadWanted() = 0;
  virtual Status DidReloadServed(int64_t upto) = 0;

  // Whether other runs are at work on tenants and have not committed yet:
  // a round begun now would miss their rows. False when it cannot be told.
  virtual bool OthersAtWork() = 0;
};

// What a run holds between its commit and the round that serves it.
struct ReloadTicket {
  int64_t round = 0;  // the first round that begins after the commit
};

// Taken right after the run's rows are committed.
Result<ReloadTicket> TakeReloadTicket(ReloadLedger& ledger);

// Returns the outcome of the ticket's round once it has ended (a failure
// with the round's error), making the round (kamailioReload) when no other
// run has. A round that no run saw end (its run died) serves nobody: the
// next one does. A round begins no sooner than `interval` (Kamailio's
// reload_delta) after the last one ended; the wait is made through the
// system seam, without the turn. A run that would begin a round first waits,
// in pauses of 100 ms without the turn, while others are at work, for up to
// two seconds or `interval`, whichever is shorter.
Status AwaitReload(ReloadLedger& ledger, const ReloadTicket& ticket, std::chrono::seconds interval);

// The ledger in the Kamailio database: the table zarn_reload, created when
// missing, one row per round of the Kamailio of `front`; the turn is the
// database server's named lock "zarn-lxc kamailio reload" (given up after
// 300 s with the lock's error), or, with `local_turn`, a lock file of this
// host: where several fronts share a replicated database, each front's
// rounds are made by the runs on that front alone, and a node's named lock
// would hold only the runs that write through the same node. Statements
// run outside any transaction.
class DatabaseReloadLedger final : public ReloadLedger {
 public:
  DatabaseReloadLedger(mysql::Connection& db, std::string front, bool local_turn = false)
      : db_(db), front_(std::move(front)), local_turn_(local_turn) {}

  Result<int64_t> LastBegun() override;
  Status TakeTurn() override;
  void EndTurn() override {
    turn_.reset();
    local_.reset();
  }
  Result<std::optional<EndedRound>> FirstEnded(int64_t from) override;
  Result<std::optional<Clock::time_point>> LastActivity() override;
  Result<int64_t> Begin(Clock::time_point now) override;
  Status End(int64_t round, Clock::time_point now, const Status& outcome) override;
  Status WantDidReload() override;
  Result<std::optional<int64_t>> DidReloadWanted() override;
  Status DidReloadServed(int64_t upto) override;
  // The runs of this host (common/host/run_state.h).
  bool OthersAtWork() override;

 private:
  mysql::Connection& db_;
  std::string front_;
  bool local_turn_;
  std::optional<mysql::NamedLock> turn_;
  std::optional<LockFile> local_;
};

// Whether this host's rounds take their turn by a lock file of the host:
// with several fronts, and with database nodes even on one front (its runs
// may write through different nodes after a failover, and a node's named
// lock holds only the runs of that node).
bool LocalReloadTurn(const Settings& settings);

// For a run whose rows are committed on `db`: marked as waiting, its wish
// for the DID structures when `rules` changed, a ticket and the wait for
// its round, in the database's ledger of this host's Kamailio, with the
// reload_delta of the host's settings.
Status kamailioReload(mysql::Connection& db, DidRules rules);

// How many wishes of runs that changed DID rules on this host wait for a
// round that reloads the DID structures (0 when no run ever wished).
Result<int64_t> DidReloadsWaiting(mysql::Connection& db);

}  // namespace zarn
