// The database layer against the real server: what the client library and
// MariaDB actually do with reads, NULLs, array binding and transactions.
#include "common/util/mysql.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/db/bulkless_server.h"
#include "tests/db/tool.h"

namespace zarn::testing {
namespace {

using mysql::Param;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the client wrapper's connections, statements, transactions and named locks against a live
// server and pins the exact values and error texts that come back. Most tests open sessions
// through Connect() and use services() to fill or read tables from outside them, so a final check
// sees what was really committed. Results arrive in layers: an outer error for a failed call, then
// the value. Scope matters throughout, because leaving a block is what rolls back a transaction,
// drops unread rows or frees a lock. Exact row counts rely on each test starting with empty
// tables.
class MysqlTest : public KamailioTest {
 protected:
  // Create alone does not prove that the server is reachable, so Ping forces the first contact
  // here and a bad setup shows its own error. The checks are EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  mysql::Connection Connect(unsigned read_timeout = 0) {
    auto db = mysql::Connection::Create({.socket = services().mysql_socket(),
                                         .user = "root",
                                         .database = "kamailio",
                                         .read_timeout = read_timeout});
    EXPECT_TRUE(db);
    auto pinged = db->Ping();
    EXPECT_TRUE(pinged) << pinged.error().message;
    return std::move(*db);
  }
};

// QueryValue has three outcomes besides a value: an outer error for a failed statement, an empty
// inner optional for no row, and a present value that is itself NULL. Callers must test them in
// that order before dereferencing twice.
TEST_F(MysqlTest, SingleValueTellsNoRowFromNullFromAValue) {
  auto db = Connect();
  services().Exec(
      "INSERT INTO domain(domain, did) VALUES ('web1', '7'), ('web2', NULL), ('web3', 'x')");
  const char* sql = "SELECT did FROM domain WHERE domain = ?";

  auto none = mysql::QueryValue(db, sql, {Param::Text("web9")});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto null = mysql::QueryValue(db, sql, {Param::Text("web2")});
  ASSERT_TRUE(null && *null);
  // The same NULL is an ordinary result for AsNullableInt and an error for AsInt, so the choice of
  // reader decides whether a NULL is allowed.
  EXPECT_EQ(mysql::AsNullableInt(**null).value(), std::nullopt);
  EXPECT_EQ(mysql::AsInt(**null).error().message,
            "column 0 (did) is NULL where a whole number is expected");

  auto seven = mysql::QueryValue(db, sql, {Param::Text("web1")});
  ASSERT_TRUE(seven && *seven);
  EXPECT_EQ(mysql::AsInt(**seven).value(), 7);

  auto text = mysql::QueryValue(db, sql, {Param::Text("web3")});
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(mysql::AsInt(**text).error().message, "column 0 (did): \"x\" is not a whole number");

  auto broken = mysql::QueryValue(db, "SELECT did FROM no_such_table");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message,
            "Error 1146 (42S02): Table 'kamailio.no_such_table' doesn't exist");
}

TEST_F(MysqlTest, RowsReadAsTextWhateverTheirLengthAndNullFails) {
  auto db = Connect();
  // Longer than the first buffer, then short again, then a NULL.
  std::string long_did(60, '9');
  std::string long_value(255, 'v');
  services().Exec(
      "INSERT INTO domain_attrs(did, name, type, value) VALUES (?, 'a', 0, ?), ('1', 'b', 0, "
      "'short')",
      {Param::Text(long_did), Param::Text(long_value)});
  // The IF turns the name of the second row into NULL, and the alias "maybe" is the column name
  // that the error text must repeat.
  auto statement = mysql::Statement::Prepare(
      db, "SELECT value, did, IF(name = 'b', NULL, name) AS maybe FROM domain_attrs ORDER BY id");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->Execute());
  ASSERT_TRUE(statement->Next().value());
  EXPECT_EQ(statement->Text(0).value(), long_value);
  EXPECT_EQ(statement->Text(1).value(), long_did);
  EXPECT_EQ(statement->Text(2).value(), "a");
  ASSERT_TRUE(statement->Next().value());
  // Five characters follow 255 in the same column, so a length or buffer tail left over from the
  // first row would show here.
  EXPECT_EQ(statement->Text(0).value(), "short");
  EXPECT_EQ(statement->Text(1).value(), "1");
  EXPECT_EQ(statement->Text(2).error().message, "column 2 (maybe) is NULL where text is expected");
  EXPECT_FALSE(statement->Next().value());
}

TEST_F(MysqlTest, UnreadRowsDoNotBlockTheNextStatement) {
  auto db = Connect();
  for (int i = 0; i < 50; ++i) {
    services().Exec("INSERT INTO domain(domain, did) VALUES (?, '1')",
                    {Param::Text("d" + std::to_string(i))});
  }
  {
    // The statement reads one of 50 rows and is destroyed at the end of the block. Its destruction
    // has to dispose of the other 49, or the COUNT on the same connection would be refused as out
    // of order.
    auto statement = mysql::Statement::Prepare(db, "SELECT domain FROM domain");
    ASSERT_TRUE(statement && statement->Execute());
    ASSERT_TRUE(statement->Next().value());
  }
  auto count = mysql::QueryValue(db, "SELECT COUNT(*) FROM domain");
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ((*count)->text, "50");
}

TEST_F(MysqlTest, TransactionRollsBackUnlessCommitted) {
  auto db = Connect();
  {
    // The transaction is declared before the statement, so the statement is destroyed first and
    // the rollback then runs on a connection with no open statement.
    auto tx = mysql::Transaction::Begin(db);
    ASSERT_TRUE(tx);
    auto insert = mysql::Statement::Prepare(db, "INSERT INTO domain(domain) VALUES (?)");
    ASSERT_TRUE(insert && insert->Execute({Param::Text("gone")}));
  }
  {
    auto tx = mysql::Transaction::Begin(db);
    auto insert = mysql::Statement::Prepare(db, "INSERT INTO domain(domain) VALUES (?)");
    ASSERT_TRUE(insert && insert->Execute({Param::Text("kept")}));
    ASSERT_TRUE(tx->Commit());
  }
  // Read from outside the connection: "gone" was executed successfully but never committed, so
  // only "kept" may appear.
  EXPECT_EQ(services().Query("SELECT domain FROM domain"), (std::vector<Row>{{"kept"}}));
}

TEST_F(MysqlTest, BatchInsertsEveryRowOrNamesTheFirstFailingOne) {
  auto db = Connect();
  auto tx = mysql::Transaction::Begin(db);
  auto insert = mysql::Statement::Prepare(
      db,
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  // The width of 8 matches the eight placeholders, and every Add supplies eight texts in column
  // order, numbers included.
  mysql::TextBatch batch(8);
  for (int i = 0; i < 500; ++i) {
    batch.Add({"1", "1", "2", std::to_string(i), "0", "", "", "3"});
  }
  // 99 lies outside the second batch's indexes 0 to 5, so the later check for 2 can only pass if
  // the call wrote it.
  size_t failed = 99;
  auto executed = insert->ExecuteBatch(batch, &failed);
  ASSERT_TRUE(executed) << executed.error().message;
  EXPECT_FALSE(insert->array_unsupported());

  // A second batch whose rows 2 and 4 are too long for match_exp.
  batch.Clear();
  std::string too_long(65, '1');
  for (int i = 0; i < 6; ++i) {
    batch.Add({"1", "1", "2", i == 2 || i == 4 ? too_long : "5", "0", "", "", "3"});
  }
  executed = insert->ExecuteBatch(batch, &failed);
  ASSERT_FALSE(executed);
  // The index counts from zero within the batch. The server's own message says "at row 1" for the
  // same row, so callers need this index to find the failing input.
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(executed.error().message,
            "Error 1406 (22001): Data too long for column 'match_exp' at row 1");
  // Nothing of the failed batch stays; the first batch does.
  auto count = mysql::QueryValue(db, "SELECT COUNT(*) FROM dialplan");
  // The failed batch is undone on its own, including its good rows 0 and 1, while the enclosing
  // transaction stays open and can still commit the first 500.
  EXPECT_EQ((*count)->text, "500");
  ASSERT_TRUE(tx->Commit());
  EXPECT_EQ(services().Query("SELECT COUNT(*), MIN(attrs), MAX(match_len) FROM dialplan"),
            (std::vector<Row>{{"500", "3", "0"}}));
}

TEST_F(MysqlTest, ServerWithoutArrayExecutionRefusesABatchAndTakesItsRowsOneAtATime) {
  BulklessServer bulkless(services().mysql_socket());
  ASSERT_TRUE(bulkless.ok());
  auto db = mysql::Connection::Create(
      {.socket = bulkless.socket(), .user = "root", .database = "kamailio"});
  ASSERT_TRUE(db);
  auto pinged = db->Ping();
  ASSERT_TRUE(pinged) << pinged.error().message;
  // Counts over the tested connection itself, so it sees the rows of the still uncommitted
  // transaction.
  auto count = [&] { return (*mysql::QueryValue(*db, "SELECT COUNT(*) FROM dialplan"))->text; };

  auto tx = mysql::Transaction::Begin(*db);
  auto insert = mysql::Statement::Prepare(
      *db,
      "INSERT INTO dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  ASSERT_TRUE(insert);
  mysql::TextBatch batch(8);
  for (int i = 0; i < 500; ++i) {
    batch.Add({"1", "1", "2", std::to_string(i), "0", "", "", "3"});
  }
  size_t failed = 99;
  auto executed = insert->ExecuteBatch(batch, &failed);
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error().message,
            "Error 5003 (IM001): Server doesn't support function 'Bulk operation'");
  // This flag separates a server that lacks array execution from bad data, and tells the caller to
  // go on with ExecuteRows.
  EXPECT_TRUE(insert->array_unsupported());
  EXPECT_EQ(count(), "0");

  // The refused batch is passed again unchanged: the refusal must leave its rows in place and the
  // statement and transaction usable.
  executed = insert->ExecuteRows(batch, &failed);
  ASSERT_TRUE(executed) << executed.error().message;
  EXPECT_EQ(count(), "500");

  // Rows 2 and 4 too long: the error is row 2's, and nothing of this call
  // stays.
  batch.Clear();
  for (int i = 0; i < 6; ++i) {
    batch.Add({"1", "1", "2", i == 2 || i == 4 ? std::string(65, '1') : "5", "0", "", "", "3"});
  }
  executed = insert->ExecuteRows(batch, &failed);
  ASSERT_FALSE(executed);
  EXPECT_EQ(failed, 2u);
  EXPECT_EQ(executed.error().message,
            "Error 1406 (22001): Data too long for column 'match_exp' at row 1");
  // Rows 0 and 1 went in before row 2 failed, so a count of 500 rather than 502 shows that they
  // were taken back without ending the transaction.
  EXPECT_EQ(count(), "500");
  ASSERT_TRUE(tx->Commit());
  // The 500 distinct values, "0" to "499", rule out a row being stored twice or replaced by
  // another.
  EXPECT_EQ(services().Query("SELECT COUNT(*), COUNT(DISTINCT match_exp) FROM dialplan"),
            (std::vector<Row>{{"500", "500"}}));
}

TEST_F(MysqlTest, NamedLockIsSharedByAllClients) {
  auto first = Connect();
  auto second = Connect();
  {
    auto held = mysql::NamedLock::Acquire(first, "zarn test lock", 0);
    ASSERT_TRUE(held) << held.error().message;
    // A wait of 0 seconds makes the refusal immediate. The lock held by the first session is
    // released at the end of this block, which lets the second one succeed below.
    auto refused = mysql::NamedLock::Acquire(second, "zarn test lock", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "lock \"zarn test lock\": still held by another client after 0 s");
  }
  EXPECT_TRUE(mysql::NamedLock::Acquire(second, "zarn test lock", 0));
}

// A server that does not answer a statement in time (gone silent, or here
// busy on purpose) fails it as a lost connection instead of holding the run;
// a lock wait longer than the read time-out is no such silence: it is waited
// out in steps, and a lock still held at its end is told apart.
TEST_F(MysqlTest, ReadTimeOutEndsAnUnansweredStatementButNotALongLockWait) {
  // A read time-out of 1 second against a sleep of 5 leaves the statement unanswered.
  auto impatient = Connect(1);
  auto slept = mysql::QueryValue(impatient, "SELECT SLEEP(5)");
  ASSERT_FALSE(slept);
  EXPECT_TRUE(mysql::IsConnectionError(slept.error())) << slept.error().message;

  auto holder = Connect();
  ASSERT_EQ(mysql::GetLock(holder, "zarn test wait", 0).value(), true);
  auto waiter = Connect(mysql::kLockWaitStepSeconds + 2);
  // The total wait is one second longer than the read time-out, so a single wait on the server
  // would look like a lost connection. Each step ends two seconds before the time-out, which keeps
  // the session alive.
  auto waited = mysql::GetLock(waiter, "zarn test wait", mysql::kLockWaitStepSeconds + 3);
  ASSERT_TRUE(waited) << waited.error().message;
  // A lock still held is a false value, not an error; the outer result fails only when the
  // question could not be answered.
  EXPECT_FALSE(*waited);
  ASSERT_TRUE(mysql::ReleaseLock(holder, "zarn test wait"));
  EXPECT_EQ(mysql::GetLock(waiter, "zarn test wait", 1).value(), true);
}

// What bounds a dead holder's named lock: its session's idle limit ends the
// session and releases the lock, although no FIN ever came; a holder that
// keeps its session busy keeps the lock. And whether a connection still
// holds a lock is told by the server, not by what the client remembers.
TEST_F(MysqlTest, AnIdleSessionLosesItsLockAndABusyOneKeepsIt) {
  // Declared outside the block because this session takes over both locks and must outlive the two
  // others.
  auto other = Connect();
  {
    auto idle = Connect();
    ASSERT_TRUE(idle.Exec("SET SESSION wait_timeout = 2"));
    ASSERT_EQ(mysql::GetLock(idle, "zarn test idle", 0).value(), true);
    auto busy = Connect();
    ASSERT_TRUE(busy.Exec("SET SESSION wait_timeout = 2"));
    ASSERT_EQ(mysql::GetLock(busy, "zarn test busy", 0).value(), true);
    // Four rounds of one second leave the idle session quiet for about 4 seconds, past its limit
    // of 2, while the busy one never rests much longer than 1.
    for (int second = 0; second < 4; ++second) {
      ::sleep(1);
      ASSERT_TRUE(busy.Exec("DO 0"));
    }
    EXPECT_EQ(mysql::GetLock(other, "zarn test idle", 0).value(), true);
    EXPECT_EQ(mysql::GetLock(other, "zarn test busy", 0).value(), false);
    EXPECT_EQ(mysql::HoldsLock(busy, "zarn test busy").value(), true);
    // The session is gone, so the question itself fails with a connection error. Callers must not
    // expect a plain false here.
    auto gone = mysql::HoldsLock(idle, "zarn test idle");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(mysql::IsConnectionError(gone.error())) << gone.error().message;

    ASSERT_TRUE(mysql::ReleaseLock(busy, "zarn test busy"));
    ASSERT_EQ(mysql::GetLock(other, "zarn test busy", 0).value(), true);
    // This session is alive but gave the lock up, and another client now has it, so the answer is
    // a real false.
    EXPECT_EQ(mysql::HoldsLock(busy, "zarn test busy").value(), false);
  }
  ASSERT_TRUE(mysql::ReleaseLock(other, "zarn test idle"));
  ASSERT_TRUE(mysql::ReleaseLock(other, "zarn test busy"));
}

// A commit check that fails commits nothing: the transaction rolls back.
TEST_F(MysqlTest, AFailingCommitCheckCommitsNothing) {
  auto db = Connect();
  bool allow = false;
  // The check captures the flag by reference, so setting it later changes the verdict without
  // installing a new check.
  db.SetCommitCheck([&]() -> Status { return allow ? Status{} : fail("the lock is gone"); });
  {
    auto tx = mysql::Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO domain(domain, did) VALUES ('checked1', '1')"));
    // Commit hands back the check's own error unchanged, and the insert is rolled back although it
    // had succeeded.
    auto committed = tx->Commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message, "the lock is gone");
  }
  allow = true;
  {
    auto tx = mysql::Transaction::Begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.Exec("INSERT INTO domain(domain, did) VALUES ('checked2', '2')"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(services().Query("SELECT domain FROM domain WHERE domain LIKE 'checked%'"),
            (std::vector<Row>{{"checked2"}}));
}

TEST_F(MysqlTest, MissingSocketGivesTheClientsError) {
  auto db = mysql::Connection::Create(
      {.socket = services().mysql_socket() + ".none", .user = "root", .database = "kamailio"});
  // Creating the connection succeeds even with a missing socket; the error appears only at the
  // first contact, in Ping.
  ASSERT_TRUE(db);
  auto pinged = db->Ping();
  ASSERT_FALSE(pinged);
  EXPECT_THAT(pinged.error().message,
              StartsWith("Error 2002 (HY000): Can't connect to local server through socket"));
  EXPECT_THAT(pinged.error().message, HasSubstr(".none"));
}

}  // namespace
}  // namespace zarn::testing
