#include "common/kamailio/kamailio_reload.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "common/host/db.h"
#include "common/host/host_paths.h"
#include "common/host/run_state.h"
#include "common/host/settings.h"
#include "common/host/system.h"
#include "common/kamailio/did_routing.h"

namespace zarn {
namespace {

using mysql::Param;

// A refused reload (a reload made outside the tool, less than reload_delta
// ago) is tried again after a pause, for at most 6 s of pauses.
constexpr std::chrono::seconds kReloadPause{1};
constexpr int kReloadRetries = 6;

// The turn of every run of the tool on the host. A provisioning system may
// start many runs at once; each holds the turn only to look at the ledger or
// for the length of one round.
constexpr std::string_view kReloadLock = "zarn-lxc kamailio reload";
constexpr int kReloadLockSeconds = 300;

// How long a round that could begin waits for runs still at work, and how
// often it looks again. Two seconds span two waves of a burst of launches.
constexpr std::chrono::milliseconds kGatherAtMost{2000};
constexpr std::chrono::milliseconds kGatherPause{100};

// The rounds kept in the ledger for each front: far more than the runs that
// can wait at once within the lock's timeout.
constexpr int64_t kRoundsKept = 100;

// The first line of kamcmd's standard output that reports a failure.
std::optional<std::string> ErrorLine(std::string_view output) {
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.starts_with("error: ")) {
      return std::string(line);
    }
    if (end == std::string_view::npos) {
      break;
    }
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

bool IsOngoingReload(std::string_view line) {
  return line == "error: 500 - Ongoing reload" || line == "error: 500 - ongoing reload";
}

// A reload answers when Kamailio has read the table again: seconds for a
// million DID rules, minutes at most for ten million on a busy server.
constexpr std::chrono::seconds kReloadTimeLimit{300};

Status reloadStep(const std::vector<std::string>& words) {
  for (int retries = 0;; ++retries) {
    auto runs = Sys().RunAll({{.program = kKamcmdPath,
                               .args = words,
                               .capture = Capture::kStdout,
                               .time_limit = kReloadTimeLimit}});
    ProcessResult& run = runs.front();
    if (!run.status) {
      return run.status;
    }
    auto error = ErrorLine(run.output);
    if (!error) {
      return {};
    }
    if (!IsOngoingReload(*error) || retries == kReloadRetries) {
      return fail(std::move(*error));
    }
    Sys().Sleep(kReloadPause);
  }
}

// Ends the turn on every way out.
class Turn {
 public:
  explicit Turn(ReloadLedger& ledger) : ledger_(ledger) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { ledger_.EndTurn(); }

 private:
  ReloadLedger& ledger_;
};

Status Outcome(const EndedRound& round) {
  if (round.error) {
    return fail(*round.error);
  }
  return {};
}

// What is left of Kamailio's interval after the last round, rounded up to
// whole milliseconds; zero once it has passed.
std::chrono::milliseconds IntervalLeft(std::optional<Clock::time_point> last, Clock::time_point now,
                                       std::chrono::seconds interval) {
  if (!last || now >= *last + interval) {
    return std::chrono::milliseconds::zero();
  }
  // Never more than the interval: a clock set back must not hold the round
  // back by as much.
  return std::min<std::chrono::milliseconds>(
      std::chrono::ceil<std::chrono::milliseconds>(*last + interval - now), interval);
}

}  // namespace

Status kamailioReload(DidRules rules) {
  // What Kamailio reads must be there first on whichever database node it
  // reads from.
  TRY(WaitForDatabaseNodes());
  TRY(reloadStep({"dispatcher.reload"}));
  TRY(reloadStep({"domain.reload"}));
  if (rules == DidRules::kChanged) {
    TRY(reloadStep({"dialplan.reload"}));
    TRY(reloadStep({"htable.reload", std::string(kDidHashName)}));
    TRY(reloadStep({"mtree.reload", std::string(kDidTreeName)}));
  }
  return {};
}

Result<ReloadTicket> TakeReloadTicket(ReloadLedger& ledger) {
  TRY_ASSIGN(int64_t begun, ledger.LastBegun());
  return ReloadTicket{begun + 1};
}

Status AwaitReload(ReloadLedger& ledger, const ReloadTicket& ticket,
                   std::chrono::seconds interval) {
  // The last round whose interval this run has waited out: once it has,
  // the clock is not asked again about the same round.
  std::optional<Clock::time_point> waited_for;
  // The pauses a round this run could begin still waits for others at work
  // (counted, not timed: the clock may be set back meanwhile).
  auto gather_pauses = std::min<std::chrono::milliseconds>(kGatherAtMost, interval) / kGatherPause;
  for (;;) {
    std::chrono::milliseconds left{};
    {
      TRY(ledger.TakeTurn());
      Turn turn(ledger);
      TRY_ASSIGN(auto ended, ledger.FirstEnded(ticket.round));
      if (ended) {
        return Outcome(*ended);
      }
      TRY_ASSIGN(auto last, ledger.LastActivity());
      if (!last || last != waited_for) {
        left = IntervalLeft(last, Sys().Now(), interval);
        waited_for = last;
      }
      if (left == left.zero() && gather_pauses > 0 && ledger.OthersAtWork()) {
        --gather_pauses;
        left = kGatherPause;
      }
      if (left == left.zero()) {
        TRY_ASSIGN(int64_t round, ledger.Begin(Sys().Now()));
        TRY_ASSIGN(const auto wanted, ledger.DidReloadWanted());
        Status outcome = kamailioReload(wanted ? DidRules::kChanged : DidRules::kUnchanged);
        if (outcome && wanted) {
          // Unserved, the wishes are carried by the next round.
          (void)ledger.DidReloadServed(*wanted);
        }
        // Should the record fail, the runs that wait for this round take it
        // for one whose run died and make another; this run's rows were
        // reloaded or not as `outcome` says.
        (void)ledger.End(round, Sys().Now(), outcome);
        return outcome;
      }
    }
    // The wait is made without the turn, so that others can learn how their
    // rounds ended meanwhile, and whoever commits during it is served by
    // the round that follows.
    Sys().Sleep(left);
  }
}

// ---- the ledger in the database ----

namespace {

constexpr std::string_view kCreateLedger =
    "CREATE TABLE IF NOT EXISTS zarn_reload ("
    "front VARCHAR(64) NOT NULL, "
    "seq BIGINT NOT NULL, "
    "began_us BIGINT NOT NULL, "
    "ended_us BIGINT NULL, "
    "error BLOB NULL, "
    "PRIMARY KEY (front, seq))";

// The wishes of runs that changed DID rules, one row each, until a round
// that reloaded the DID structures after them succeeded.
constexpr std::string_view kCreateDidWishes =
    "CREATE TABLE IF NOT EXISTS zarn_reload_did ("
    "id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "front VARCHAR(64) NOT NULL, "
    "KEY (front, id))";

// The server's answer to a table that does not exist.
constexpr std::string_view kNoSuchTable = "Error 1146 ";

int64_t Microseconds(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

}  // namespace

Result<int64_t> DatabaseReloadLedger::LastBegun() {
  constexpr std::string_view kQuery = "SELECT MAX(seq) FROM zarn_reload WHERE front = ?";
  auto last = mysql::QueryValue(db_, kQuery, {Param::Text(front_)});
  if (!last && last.error().message.starts_with(kNoSuchTable)) {
    // The first reload on this database.
    TRY(db_.Exec(kCreateLedger));
    last = mysql::QueryValue(db_, kQuery, {Param::Text(front_)});
  }
  if (!last) {
    return std::unexpected(last.error());
  }
  if (!*last) {
    return fail(std::string(mysql::kNoRows));
  }
  TRY_ASSIGN(auto number, mysql::AsNullableInt(**last));
  return number.value_or(0);
}

Status DatabaseReloadLedger::TakeTurn() {
  if (local_turn_) {
    const std::string dir = RunDirectory();
    if (auto made = MakeDirectories(dir, 0755); !made) {
      return failf("cannot take the turn of Kamailio's reload: {}", made.error().message);
    }
    TRY_ASSIGN(auto file, LockFile::Acquire(dir + "/kamailio-reload",
                                            std::chrono::seconds(kReloadLockSeconds)));
    local_.emplace(std::move(file));
    return {};
  }
  TRY_ASSIGN(auto lock, mysql::NamedLock::Acquire(db_, kReloadLock, kReloadLockSeconds));
  turn_.emplace(std::move(lock));
  return {};
}

Result<std::optional<EndedRound>> DatabaseReloadLedger::FirstEnded(int64_t from) {
  TRY_ASSIGN(auto query, mysql::Statement::Prepare(
                             db_,
                             "SELECT seq, error FROM zarn_reload WHERE front = ? AND seq >= ? "
                             "AND ended_us IS NOT NULL ORDER BY seq LIMIT 1"));
  TRY(query.Execute({Param::Text(front_), Param::Int(from)}));
  TRY_ASSIGN(bool found, query.Next());
  if (!found) {
    return std::nullopt;
  }
  EndedRound round;
  TRY_ASSIGN(round.number, query.Int(0));
  if (!query.IsNull(1)) {
    TRY_ASSIGN(auto error, query.Text(1));
    round.error = std::string(error);
  }
  query.Reset();
  return round;
}

Result<std::optional<Clock::time_point>> DatabaseReloadLedger::LastActivity() {
  TRY_ASSIGN(auto last, mysql::QueryValue(db_,
                                          "SELECT COALESCE(ended_us, began_us) FROM zarn_reload "
                                          "WHERE front = ? ORDER BY seq DESC LIMIT 1",
                                          {Param::Text(front_)}));
  if (!last) {
    return std::nullopt;
  }
  TRY_ASSIGN(int64_t us, mysql::AsInt(*last));
  return Clock::time_point(std::chrono::microseconds(us));
}

Result<int64_t> DatabaseReloadLedger::Begin(Clock::time_point now) {
  TRY_ASSIGN(int64_t last, LastBegun());
  const int64_t round = last + 1;
  TRY_ASSIGN(auto prune, mysql::Statement::Prepare(
                             db_, "DELETE FROM zarn_reload WHERE front = ? AND seq <= ?"));
  TRY(prune.Execute({Param::Text(front_), Param::Int(round - kRoundsKept)}));
  TRY_ASSIGN(auto insert,
             mysql::Statement::Prepare(
                 db_, "INSERT INTO zarn_reload(front, seq, began_us) VALUES (?, ?, ?)"));
  TRY(insert.Execute({Param::Text(front_), Param::Int(round), Param::Int(Microseconds(now))}));
  return round;
}

bool DatabaseReloadLedger::OthersAtWork() {
  return OtherRunsAtWork();
}

Status DatabaseReloadLedger::End(int64_t round, Clock::time_point now, const Status& outcome) {
  TRY_ASSIGN(auto update, mysql::Statement::Prepare(db_,
                                                    "UPDATE zarn_reload SET ended_us = ?, "
                                                    "error = ? WHERE front = ? AND seq = ?"));
  return update.Execute({Param::Int(Microseconds(now)),
                         outcome ? Param::Null() : Param::Text(outcome.error().message),
                         Param::Text(front_), Param::Int(round)});
}

bool LocalReloadTurn(const Settings& settings) {
  return !settings.fronts.empty() || !settings.database_nodes.empty();
}

Status DatabaseReloadLedger::WantDidReload() {
  constexpr std::string_view kInsert = "INSERT INTO zarn_reload_did(front) VALUES (?)";
  auto wished = [&] -> Status {
    TRY_ASSIGN(auto insert, mysql::Statement::Prepare(db_, kInsert));
    return insert.Execute({Param::Text(front_)});
  }();
  if (!wished && wished.error().message.starts_with(kNoSuchTable)) {
    TRY(db_.Exec(kCreateDidWishes));
    TRY_ASSIGN(auto insert, mysql::Statement::Prepare(db_, kInsert));
    return insert.Execute({Param::Text(front_)});
  }
  return wished;
}

Result<std::optional<int64_t>> DatabaseReloadLedger::DidReloadWanted() {
  auto newest = mysql::QueryValue(db_, "SELECT MAX(id) FROM zarn_reload_did WHERE front = ?",
                                  {Param::Text(front_)});
  if (!newest && newest.error().message.starts_with(kNoSuchTable)) {
    return std::nullopt;  // no run has ever wished for one
  }
  if (!newest) {
    return std::unexpected(newest.error());
  }
  if (!*newest) {
    return std::nullopt;
  }
  return mysql::AsNullableInt(**newest);
}

Status DatabaseReloadLedger::DidReloadServed(int64_t upto) {
  TRY_ASSIGN(auto erase, mysql::Statement::Prepare(
                             db_, "DELETE FROM zarn_reload_did WHERE front = ? AND id <= ?"));
  return erase.Execute({Param::Text(front_), Param::Int(upto)});
}

Result<int64_t> DidReloadsWaiting(mysql::Connection& db) {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) != 0) {
    host[0] = '\0';
  }
  auto count = mysql::QueryValue(db, "SELECT COUNT(*) FROM zarn_reload_did WHERE front = ?",
                                 {Param::Text(host)});
  if (!count && count.error().message.starts_with(kNoSuchTable)) {
    return 0;
  }
  if (!count) {
    return std::unexpected(count.error());
  }
  if (!*count) {
    return 0;
  }
  return mysql::AsInt(**count);
}

Status kamailioReload(mysql::Connection& db, DidRules rules) {
  // The other fronts' Kamailios read the same tables and reload too (the
  // DID structures only when the rules changed).
  NoteKamailioReload(rules == DidRules::kChanged);
  // The Kamailio reloaded is this host's (kamcmd's default control socket).
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) != 0) {
    host[0] = '\0';
  }
  TRY_ASSIGN(const Settings settings, HostSettings());
  if (!settings.database_nodes.empty()) {
    // The ledger's reads see every round committed through any node: a
    // stale MAX(seq) would give two rounds one number.
    TRY(db.Exec("SET SESSION wsrep_sync_wait = 1"));
  }
  DatabaseReloadLedger ledger(db, host, LocalReloadTurn(settings));
  MarkWaitingForReload();
  // Before the ticket: a round that can serve the ticket begins after the
  // wish is in, and so sees it.
  if (rules == DidRules::kChanged) {
    TRY(ledger.WantDidReload());
  }
  TRY_ASSIGN(auto ticket, TakeReloadTicket(ledger));
  return AwaitReload(ledger, ticket, settings.kamailio_reload_delta);
}

}  // namespace zarn
