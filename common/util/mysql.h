// A thin RAII layer over MariaDB Connector/C: one connection over a Unix
// socket, server-side prepared statements with positional parameters (text,
// whole number or NULL), array binding for bulk execution, transactions that
// roll back unless committed, and named locks. Values reach the server only
// as bound parameters. Failures come back as values whose text is the
// client's ("Error 1062 (23000): Duplicate entry ...").
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/result.h"

struct st_mysql;
struct st_mysql_stmt;
struct st_mysql_bind;

namespace zarn::mysql {

struct Settings {
  // Where the server is: a Unix-domain socket, or, when `host` is set, TCP
  // to host:port.
  std::string socket;
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;  // none when empty; never part of a message
  std::string database;
  // Seconds a connect may take, the server's greeting included (a server
  // that takes connections and never answers them); 0: the client's default.
  unsigned connect_timeout = 0;
  // Seconds the client waits for each read or write of the server's answer
  // before it gives the connection up as lost (a server gone silent); 0:
  // without end. A statement the server may run longer than this
  // (GET_LOCK's wait) must be split into shorter ones, as GetLock does.
  unsigned read_timeout = 0;
  unsigned write_timeout = 0;
  // TCP keepalive on the client's socket after this many idle seconds (and
  // as often after, three probes), so that a connection to a host that is
  // gone fails instead of waiting; 0: the system's default.
  unsigned keepalive_seconds = 0;
};

// A positional statement parameter. Texts are not copied: the viewed bytes
// must live until the statement has been executed.
class Param {
 public:
  static Param Text(std::string_view text) { return Param(Kind::kText, text, 0); }
  static Param Int(int64_t number) { return Param(Kind::kInt, {}, number); }
  static Param Null() { return Param(Kind::kNull, {}, 0); }

  enum class Kind { kText, kInt, kNull };
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  const int64_t& number() const { return number_; }

 private:
  Param(Kind kind, std::string_view text, int64_t number)
      : kind_(kind), text_(text), number_(number) {}
  Kind kind_;
  std::string_view text_;
  int64_t number_;
};

// The failure of reading a NULL column as text: the same text wherever such
// a read is made, in the layer or by a caller that joins rows itself.
Error NullTextError(size_t column, std::string_view name);
// A query that was expected to return a row returned none.
inline constexpr std::string_view kNoRows = "no rows in result set";

// The server's or client's error number of a failure of this layer ("Error
// 1213 (40001): ..."); 0 for a failure of another kind.
unsigned ErrorNumber(const Error& error);
// Numbers the callers act on.
inline constexpr unsigned kDeadlock = 1213;        // the transaction is gone: run it again
inline constexpr unsigned kDuplicateEntry = 1062;  // a unique key refused the row
inline constexpr unsigned kNodeNotReady = 1047;    // a Galera node outside the Primary component
inline constexpr unsigned kNoSuchTable = 1146;
// The client's own failures (2000-2999): no server reached, the connection
// lost.
bool IsConnectionError(const Error& error);

class Connection {
 public:
  // Prepares a handle for `settings`; no connection is made yet.
  static Result<Connection> Create(Settings settings);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Connects (the first time) and checks that the server answers.
  Status Ping();
  // Runs a statement without parameters and without result rows over the
  // text protocol (transaction control).
  Status Exec(std::string_view sql);

  st_mysql* handle() { return handle_.get(); }
  // Whether statements may be started without waiting for the server.
  bool nonblocking() const { return nonblocking_; }
  // The client's last error on this connection.
  Error LastError();

  // A check that every Commit of a transaction on this connection runs
  // first; when it fails nothing is committed and the transaction rolls
  // back. None when empty.
  void SetCommitCheck(std::function<Status()> check) { commit_check_ = std::move(check); }
  Status CheckCommit() const { return commit_check_ ? commit_check_() : Status{}; }

 private:
  struct Closer {
    void operator()(st_mysql* handle) const;
  };
  explicit Connection(Settings settings, st_mysql* handle);
  Status Connect();

  Settings settings_;
  std::unique_ptr<st_mysql, Closer> handle_;
  bool connected_ = false;
  bool nonblocking_ = false;
  std::function<Status()> commit_check_;
};

// A list of rows of texts for one array-bound execution. Rows are copied.
class TextBatch {
 public:
  explicit TextBatch(size_t columns) : columns_(columns) {}
  void Add(std::span<const std::string_view> row);
  void Add(std::initializer_list<std::string_view> row) { Add({row.begin(), row.size()}); }
  size_t rows() const { return columns_ ? ends_.size() / columns_ : 0; }
  size_t columns() const { return columns_; }
  std::string_view Get(size_t row, size_t column) const;
  void Clear();

 private:
  size_t columns_;
  std::string bytes_;
  std::vector<size_t> ends_;  // end offset of each value in bytes_, row-major
};

// What BulkInserter needs of a prepared statement (Statement's members of
// the same names), so that a test can put a scripted statement in its place:
// one whose server has no array execution, for instance.
class BatchStatement {
 public:
  virtual ~BatchStatement() = default;
  virtual Status StartBatch(const TextBatch& batch) = 0;
  virtual Status FinishBatch(size_t* failed_row) = 0;
  virtual Status ExecuteRows(const TextBatch& batch, size_t* failed_row) = 0;
  virtual bool array_unsupported() const = 0;
};

// A server-side prepared statement. For a query, Execute opens the result
// and Next walks its rows one at a time (they are not held in memory); the
// result must be read to its end or the statement reset before the
// connection runs anything else.
class Statement final : public BatchStatement {
 public:
  static Result<Statement> Prepare(Connection& connection, std::string_view sql);

  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement() override;

  Status Execute(std::initializer_list<Param> params = {});
  Status Execute(std::span<const Param> params);

  // Executes the statement once for every row of `batch` in one round trip
  // (array binding); all values are bound as text. Meant for a transaction:
  // on a failure the rows of this batch are undone (to a savepoint taken
  // first) and replayed one at a time, so that `failed_row` names the first
  // row that fails (its index in the batch) and the error is that row's own.
  // A server without array execution (MySQL) executes nothing: the error is
  // the client's refusal and array_unsupported() is true from then on.
  Status ExecuteBatch(const TextBatch& batch, size_t* failed_row);
  // The same in two halves, so that the caller can gather the next batch
  // while the server inserts this one: StartBatch sends the rows and returns
  // without waiting for the server, FinishBatch waits for its answer. `batch`
  // must stay unchanged in between, and the connection runs nothing else.
  Status StartBatch(const TextBatch& batch) override;
  Status FinishBatch(size_t* failed_row) override;
  bool batch_pending() const { return pending_ != nullptr; }
  // Executes the statement once for every row of `batch`, one round trip a
  // row, all values bound as text: what a server without array execution
  // takes. On a failure the rows of this call are undone (to a savepoint
  // taken first), `failed_row` names the failing row and the error is its
  // own.
  Status ExecuteRows(const TextBatch& batch, size_t* failed_row) override;
  // True once the client library has refused an array-bound execution
  // because the server cannot do one (MariaDB Connector/C's "function not
  // supported" for a MySQL server).
  bool array_unsupported() const override { return array_unsupported_; }

  // Moves to the next row of the result; false after the last one.
  Result<bool> Next();
  size_t column_count() const { return columns_.size(); }
  std::string_view column_name(size_t column) const { return columns_.at(column).name; }
  bool IsNull(size_t column) const;
  // The column's value in the current row; valid until the next call of
  // Next. A NULL fails with NullTextError.
  Result<std::string_view> Text(size_t column) const;
  // The column as a whole number; a NULL or a text that is not one fails.
  Result<int64_t> Int(size_t column) const;
  // The same, with NULL as no value.
  Result<std::optional<int64_t>> NullableInt(size_t column) const;

  // Drops what is left of the result.
  void Reset();
  uint64_t affected_rows() const;

 private:
  struct Column {
    std::string name;
    std::string buffer;
    unsigned long length = 0;
    char is_null = 0;  // my_bool
    char error = 0;    // my_bool
  };
  Statement(st_mysql* connection, st_mysql_stmt* stmt, bool nonblocking);
  Error LastError() const;
  Status ReplayBatch(const TextBatch& batch, const Error& batch_error, size_t* failed_row);
  Status BindResult();
  Status SetArraySize(unsigned size);

  st_mysql* connection_;
  st_mysql_stmt* stmt_;
  std::vector<Column> columns_;
  std::vector<st_mysql_bind> result_binds_;
  bool has_result_ = false;

  // The batch on its way: column-wise arrays of pointers and lengths.
  bool nonblocking_;
  bool array_unsupported_ = false;
  const TextBatch* pending_ = nullptr;
  int wait_status_ = 0;  // what the client library waits for; 0 when done
  int execute_result_ = 0;
  std::vector<std::vector<char*>> batch_pointers_;
  std::vector<std::vector<unsigned long>> batch_lengths_;
  std::vector<st_mysql_bind> batch_binds_;
};

// Inserts rows through a prepared statement in array-bound batches of up to
// `batch_rows` rows, sending each while the next is gathered. Every row
// carries a number of the caller's (a record number, say) by which a
// failure names its row. When the server has no array execution, the batch
// it refused and every later one go in one row at a time through the same
// statement: slower, but every row that would insert goes in.
class BulkInserter {
 public:
  BulkInserter(BatchStatement& statement, size_t columns, size_t batch_rows);

  // Gathers a row (its values are copied); sends the batch once it is full.
  Status Add(std::span<const std::string_view> row, int number);
  Status Add(std::initializer_list<std::string_view> row, int number) {
    return Add({row.begin(), row.size()}, number);
  }
  // Sends what has been gathered and waits until every row is in.
  Status Flush();

  size_t inserted() const { return inserted_; }
  // The number of the row that the last failure belongs to.
  int failed_number() const { return failed_number_; }

 private:
  Status Send();
  Status Wait();
  Status InsertOneAtATime(int batch);
  void Done(int batch);

  BatchStatement& statement_;
  size_t batch_rows_;
  TextBatch batches_[2];
  std::vector<int> numbers_[2];
  int filling_ = 0;
  int sent_ = -1;  // the batch the server is inserting, if any
  bool one_at_a_time_ = false;
  size_t inserted_ = 0;
  int failed_number_ = 0;
};

// The first column of the first row of a query; std::nullopt when it
// returned no row. The other rows are dropped.
struct Value {
  bool null = false;
  std::string text;
  std::string column;  // the column's name, for messages
};
Result<std::optional<Value>> QueryValue(Connection& connection, std::string_view sql,
                                        std::initializer_list<Param> params = {});
Result<int64_t> AsInt(const Value& value);
Result<std::optional<int64_t>> AsNullableInt(const Value& value);

// A transaction on the connection, rolled back when it goes out of scope
// without a successful Commit (the rollback's result is not looked at).
class Transaction {
 public:
  static Result<Transaction> Begin(Connection& connection);
  // A read-only transaction whose reads all see the database as it was when
  // it began, whatever other clients commit meanwhile.
  static Result<Transaction> BeginSnapshot(Connection& connection);
  // The same snapshot for a transaction that writes only tables of its own
  // session (TEMPORARY ones): the server refuses even those in a read-only
  // transaction.
  static Result<Transaction> BeginSnapshotWithScratch(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Status Commit();
  void Rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

// Named locks that the server keeps for a connection (GET_LOCK), shared by
// every client of the server and released by it when the connection ends.
// GetLock waits at most `timeout_seconds`, in steps of kLockWaitStepSeconds
// so that a connection's read time-out above one step tells a server gone
// silent from a lock that is busy: true when granted, false when still held
// by another client at the end.
inline constexpr int kLockWaitStepSeconds = 10;
Result<bool> GetLock(Connection& connection, std::string_view name, int timeout_seconds);
Status ReleaseLock(Connection& connection, std::string_view name);
// Whether this connection holds the lock now (IS_USED_LOCK() =
// CONNECTION_ID()): a server restarted, or a connection it dropped, has
// let it go without a word.
Result<bool> HoldsLock(Connection& connection, std::string_view name);

// A lock of GetLock, released when it goes out of scope.
class NamedLock {
 public:
  static Result<NamedLock> Acquire(Connection& connection, std::string_view name,
                                   int timeout_seconds);
  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&&) = delete;
  ~NamedLock();

 private:
  NamedLock(Connection* connection, std::string name)
      : connection_(connection), name_(std::move(name)) {}
  Connection* connection_;
  std::string name_;
};

}  // namespace zarn::mysql
