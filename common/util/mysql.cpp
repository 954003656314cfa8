/*
 * Runs SQL through MariaDB Connector/C and hands failures back as values. A Connection owns the
 * client handle and connects on the first Ping or Exec; statements borrow that handle and must not
 * outlive it. A query passes through Execute, Next and the column readers. Bulk rows pass from
 * BulkInserter into a TextBatch and on through StartBatch and FinishBatch, with a replay row by
 * row when a batch fails. Transactions and named locks keep a pointer to the Connection, which
 * must stay in place until their destructors have run.
 */
#include "common/util/mysql.h"

#include <errmsg.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace zarn::mysql {
namespace {

// ErrorNumber reads the number back out of this text, so the two must change together.
Error ClientError(unsigned number, const char* sqlstate, const char* message) {
  return Error{fmt::format("Error {} ({}): {}", number, sqlstate, message)};
}

// A first size only: Next enlarges the buffer of a column whose value is longer.
constexpr unsigned long kInitialColumnBuffer = 256;
constexpr std::string_view kBatchSavepoint = "SAVEPOINT zarn_batch";
constexpr std::string_view kBatchRollback = "ROLLBACK TO SAVEPOINT zarn_batch";

}  // namespace

unsigned ErrorNumber(const Error& error) {
  std::string_view text = error.message;
  constexpr std::string_view kPrefix = "Error ";
  if (!text.starts_with(kPrefix)) {
    return 0;
  }
  text.remove_prefix(kPrefix.size());
  unsigned number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The number must be followed by a space: "Error 1213 (40001): ..." gives 1213, while "Error
  // 1213" or "Error x" gives 0.
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ') {
    return 0;
  }
  return number;
}

bool IsConnectionError(const Error& error) {
  const unsigned number = ErrorNumber(error);
  return number >= 2000 && number < 3000;
}

Error NullTextError(size_t column, std::string_view name) {
  return Error{fmt::format("column {} ({}) is NULL where text is expected", column, name)};
}

// ---- Connection ----

void Connection::Closer::operator()(st_mysql* handle) const {
  mysql_close(handle);
}

Connection::Connection(Settings settings, st_mysql* handle)
    : settings_(std::move(settings)), handle_(handle) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::Create(Settings settings) {
  MYSQL* handle = mysql_init(nullptr);
  if (!handle) {
    return fail("mysql_init: out of memory");
  }
  // From here the Connection owns the handle and closes it on every way out.
  Connection connection(std::move(settings), handle);
  // Lets a batch insert run on the server while the next one is gathered;
  // the blocking calls work as before.
  connection.nonblocking_ = mysql_options(handle, MYSQL_OPT_NONBLOCK, nullptr) == 0;
  return connection;
}

Error Connection::LastError() {
  return ClientError(mysql_errno(handle_.get()), mysql_sqlstate(handle_.get()),
                     mysql_error(handle_.get()));
}

Status Connection::Connect() {
  // A null pointer tells the client that there is no password.
  const char* password = settings_.password.empty() ? nullptr : settings_.password.c_str();
  bool connected = false;
  // The time-outs are options of the handle and must be set before mysql_real_connect, which uses
  // them.
  if (settings_.read_timeout != 0) {
    mysql_options(handle_.get(), MYSQL_OPT_READ_TIMEOUT, &settings_.read_timeout);
  }
  if (settings_.write_timeout != 0) {
    mysql_options(handle_.get(), MYSQL_OPT_WRITE_TIMEOUT, &settings_.write_timeout);
  }
  if (settings_.connect_timeout != 0) {
    mysql_options(handle_.get(), MYSQL_OPT_CONNECT_TIMEOUT, &settings_.connect_timeout);
  }
  if (settings_.host.empty()) {
    // "localhost" with a socket path: the Unix-domain socket, never TCP.
    connected = mysql_real_connect(handle_.get(), "localhost", settings_.user.c_str(), password,
                                   settings_.database.c_str(), 0, settings_.socket.c_str(), 0);
  } else {
    // Without this the client would take the host name "localhost" to mean the Unix-domain socket.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(handle_.get(), MYSQL_OPT_PROTOCOL, &protocol);
    connected =
        mysql_real_connect(handle_.get(), settings_.host.c_str(), settings_.user.c_str(), password,
                           settings_.database.c_str(), settings_.port, nullptr, 0);
  }
  if (!connected) {
    return std::unexpected(LastError());
  }
  connected_ = true;
  // With 30 seconds, the first probe goes out after 30 idle seconds and two more at intervals of
  // 30, so a dead peer is noticed after about 120. The results are ignored because the connection
  // works without keepalive too.
  if (!settings_.host.empty() && settings_.keepalive_seconds != 0) {
    const int fd = static_cast<int>(mysql_get_socket(handle_.get()));
    const int on = 1;
    const int idle = static_cast<int>(settings_.keepalive_seconds);
    const int probes = 3;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return {};
}

Status Connection::Ping() {
  // A connection just made counts as an answer. After a failed Connect the flag is still false, so
  // the next call tries again; once set it stays set, and a server lost later shows up as a
  // failure of mysql_ping.
  if (!connected_) {
    return Connect();
  }
  if (mysql_ping(handle_.get()) != 0) {
    return std::unexpected(LastError());
  }
  return {};
}

Status Connection::Exec(std::string_view sql) {
  // Connecting here lets a Transaction begin on a Connection that has not been used yet.
  if (!connected_) {
    TRY(Connect());
  }
  if (mysql_real_query(handle_.get(), sql.data(), sql.size()) != 0) {
    return std::unexpected(LastError());
  }
  // Statements run here return no rows; drop a result all the same.
  if (MYSQL_RES* result = mysql_store_result(handle_.get())) {
    mysql_free_result(result);
  }
  return {};
}

// ---- TextBatch ----

void TextBatch::Add(std::span<const std::string_view> row) {
  // The row must have exactly columns_ values, or every later cell shifts. With two columns, the
  // rows ("ab", "") and ("c", "d") give the bytes "abcd" and the ends 2, 2, 3, 4.
  for (std::string_view value : row) {
    bytes_.append(value);
    ends_.push_back(bytes_.size());
  }
}

std::string_view TextBatch::Get(size_t row, size_t column) const {
  // In that example Get(1, 0) has index 2, begins at ends_[1] = 2 and ends at 3, which is "c". The
  // view points into bytes_, so a later Add or Clear invalidates it.
  size_t index = row * columns_ + column;
  size_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(bytes_).substr(begin, ends_[index] - begin);
}

void TextBatch::Clear() {
  bytes_.clear();
  ends_.clear();
}

// ---- Statement ----

Result<Statement> Statement::Prepare(Connection& connection, std::string_view sql) {
  // Unlike Exec, this does not connect: the connection must have been made before by Ping or Exec.
  MYSQL_STMT* stmt = mysql_stmt_init(connection.handle());
  if (!stmt) {
    return std::unexpected(connection.LastError());
  }
  // Wrapped before preparing, so that a failed prepare still closes the statement, after its error
  // has been read.
  Statement statement(connection.handle(), stmt, connection.nonblocking());
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    return std::unexpected(statement.LastError());
  }
  return statement;
}

Statement::Statement(st_mysql* connection, st_mysql_stmt* stmt, bool nonblocking)
    : connection_(connection), stmt_(stmt), nonblocking_(nonblocking) {}

// Moving a vector hands over its storage, so the addresses that the binds gave to the client still
// point at live columns and arrays. The source loses stmt_ and pending_, so its destructor neither
// waits for the batch nor closes the statement.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      columns_(std::move(other.columns_)),
      result_binds_(std::move(other.result_binds_)),
      has_result_(other.has_result_),
      nonblocking_(other.nonblocking_),
      array_unsupported_(other.array_unsupported_),
      pending_(std::exchange(other.pending_, nullptr)),
      wait_status_(other.wait_status_),
      execute_result_(other.execute_result_),
      batch_pointers_(std::move(other.batch_pointers_)),
      batch_lengths_(std::move(other.batch_lengths_)),
      batch_binds_(std::move(other.batch_binds_)) {}

Statement::~Statement() {
  if (stmt_) {
    // A batch on its way must be finished first, since the connection can run nothing else until
    // its answer is read. Its TextBatch must still exist at this point, because a failure replays
    // the rows from it.
    if (pending_) {
      size_t ignored = 0;
      (void)FinishBatch(&ignored);
    }
    Reset();
    mysql_stmt_close(stmt_);
  }
}

Error Statement::LastError() const {
  if (mysql_stmt_errno(stmt_) == 0 && mysql_errno(connection_) != 0) {
    // Some of the client's failure paths set the error on the connection
    // only; the statement's own then reads "Error 0", which neither names
    // the fault nor lets a caller retry a deadlock.
    return ClientError(mysql_errno(connection_), mysql_sqlstate(connection_),
                       mysql_error(connection_));
  }
  // This text does not begin with "Error ", so ErrorNumber gives 0 for it and IsConnectionError
  // gives false.
  if (mysql_stmt_errno(stmt_) == 0) {
    return Error{"the database client failed without an error number (the connection may be lost)"};
  }
  return ClientError(mysql_stmt_errno(stmt_), mysql_stmt_sqlstate(stmt_), mysql_stmt_error(stmt_));
}

// A size above 0 makes the next execution read each bind as an array of that many values; 0
// returns to one row per execution.
Status Statement::SetArraySize(unsigned size) {
  if (mysql_stmt_attr_set(stmt_, STMT_ATTR_ARRAY_SIZE, &size) != 0) {
    return std::unexpected(LastError());
  }
  return {};
}

Status Statement::Execute(std::initializer_list<Param> params) {
  return Execute(std::span<const Param>(params.begin(), params.size()));
}

Status Statement::Execute(std::span<const Param> params) {
  // An unread result of the previous execution would keep the connection from running this one.
  Reset();
  if (params.size() != mysql_stmt_param_count(stmt_)) {
    return failf("statement takes {} parameters, {} given", mysql_stmt_param_count(stmt_),
                 params.size());
  }
  std::vector<MYSQL_BIND> binds(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    std::memset(&bind, 0, sizeof bind);
    switch (params[i].kind()) {
      case Param::Kind::kText:
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = const_cast<char*>(params[i].text().data());
        bind.buffer_length = params[i].text().size();
        break;
      case Param::Kind::kInt:
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        // number() returns a reference, so this is the address of the value inside the caller's
        // Param, which lives through the execution below.
        bind.buffer = const_cast<int64_t*>(&params[i].number());
        break;
      case Param::Kind::kNull:
        bind.buffer_type = MYSQL_TYPE_NULL;
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) {
    return std::unexpected(LastError());
  }
  if (mysql_stmt_execute(stmt_) != 0) {
    return std::unexpected(LastError());
  }
  return BindResult();
}

Status Statement::BindResult() {
  MYSQL_RES* metadata = mysql_stmt_result_metadata(stmt_);
  if (!metadata) {
    return {};  // no result set: an INSERT, UPDATE or DELETE
  }
  unsigned count = mysql_num_fields(metadata);
  MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
  // Both vectors get their final size before any address is taken. The client keeps pointers into
  // columns_, so resizing it later would leave them dangling.
  columns_.assign(count, Column{});
  result_binds_.assign(count, MYSQL_BIND{});
  for (unsigned i = 0; i < count; ++i) {
    Column& column = columns_[i];
    column.name = fields[i].name;
    column.buffer.resize(kInitialColumnBuffer);
    MYSQL_BIND& bind = result_binds_[i];
    // Every column is fetched as text whatever its type on the server; Int parses that text.
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = column.buffer.data();
    bind.buffer_length = column.buffer.size();
    bind.length = &column.length;
    bind.is_null = reinterpret_cast<my_bool*>(&column.is_null);
    bind.error = reinterpret_cast<my_bool*>(&column.error);
  }
  mysql_free_result(metadata);
  if (mysql_stmt_bind_result(stmt_, result_binds_.data()) != 0) {
    return std::unexpected(LastError());
  }
  has_result_ = true;
  return {};
}

Result<bool> Statement::Next() {
  // Also the answer after the last row, after Reset, and for a statement that returns no rows.
  if (!has_result_) {
    return false;
  }
  int rc = mysql_stmt_fetch(stmt_);
  if (rc == MYSQL_NO_DATA) {
    has_result_ = false;
    return false;
  }
  if (rc == 1) {
    return std::unexpected(LastError());
  }
  // At least one value did not fit its buffer, and length holds its full size. A 1000-byte value
  // in a 256-byte buffer has the buffer grown to 1000 and the column fetched again from offset 0,
  // while columns that fitted are left alone.
  if (rc == MYSQL_DATA_TRUNCATED) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      Column& column = columns_[i];
      if (column.is_null || column.length <= column.buffer.size()) {
        continue;
      }
      column.buffer.resize(column.length);
      MYSQL_BIND& bind = result_binds_[i];
      bind.buffer = column.buffer.data();
      bind.buffer_length = column.buffer.size();
      if (mysql_stmt_fetch_column(stmt_, &bind, static_cast<unsigned>(i), 0) != 0) {
        return std::unexpected(LastError());
      }
    }
    // The larger buffers serve the following rows too.
    if (mysql_stmt_bind_result(stmt_, result_binds_.data()) != 0) {
      return std::unexpected(LastError());
    }
  }
  return true;
}

bool Statement::IsNull(size_t column) const {
  // at() throws std::out_of_range for a column the result does not have.
  return columns_.at(column).is_null != 0;
}

Result<std::string_view> Statement::Text(size_t column) const {
  const Column& c = columns_.at(column);
  if (c.is_null) {
    return std::unexpected(NullTextError(column, c.name));
  }
  // Cut to the value's length, since the buffer keeps its size from row to row: a 3-byte value in
  // a 256-byte buffer reads as 3 bytes.
  return std::string_view(c.buffer.data(), c.length);
}

namespace {

Result<int64_t> ParseInt(std::string_view text, size_t column, std::string_view name) {
  int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be the number: "-42" passes, while "42.0", " 42", "+42", an empty text and
  // a number beyond 64 bits all fail.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return failf("column {} ({}): {:?} is not a whole number", column, name, text);
  }
  return number;
}

}  // namespace

Result<int64_t> Statement::Int(size_t column) const {
  const Column& c = columns_.at(column);
  if (c.is_null) {
    return failf("column {} ({}) is NULL where a whole number is expected", column, c.name);
  }
  return ParseInt(std::string_view(c.buffer.data(), c.length), column, c.name);
}

Result<std::optional<int64_t>> Statement::NullableInt(size_t column) const {
  if (columns_.at(column).is_null) {
    return std::nullopt;
  }
  return Int(column);
}

void Statement::Reset() {
  // Only the rows are dropped; columns_ stays, so the column names can still be read.
  if (has_result_) {
    mysql_stmt_free_result(stmt_);
    has_result_ = false;
  }
}

uint64_t Statement::affected_rows() const {
  return mysql_stmt_affected_rows(stmt_);
}

Status Statement::ExecuteBatch(const TextBatch& batch, size_t* failed_row) {
  *failed_row = 0;
  TRY(StartBatch(batch));
  return FinishBatch(failed_row);
}

Status Statement::StartBatch(const TextBatch& batch) {
  Reset();
  const size_t rows = batch.rows();
  const size_t columns = batch.columns();
  // pending_ stays null, so the FinishBatch that follows succeeds at once.
  if (rows == 0) {
    return {};
  }
  if (columns != mysql_stmt_param_count(stmt_)) {
    return failf("statement takes {} parameters, {} given", mysql_stmt_param_count(stmt_), columns);
  }
  // The client wants one array per column where the batch is stored by row, so the value of row 0,
  // column 1 goes to batch_pointers_[1][0]. The arrays are members, and the pointers lead into the
  // batch itself, because the client may still read them after this method returns.
  batch_pointers_.assign(columns, std::vector<char*>(rows));
  batch_lengths_.assign(columns, std::vector<unsigned long>(rows));
  for (size_t row = 0; row < rows; ++row) {
    for (size_t column = 0; column < columns; ++column) {
      std::string_view value = batch.Get(row, column);
      batch_pointers_[column][row] = const_cast<char*>(value.data());
      batch_lengths_[column][row] = value.size();
    }
  }
  batch_binds_.assign(columns, MYSQL_BIND{});
  for (size_t column = 0; column < columns; ++column) {
    MYSQL_BIND& bind = batch_binds_[column];
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = batch_pointers_[column].data();
    bind.length = batch_lengths_[column].data();
  }
  // Setting a savepoint again under the same name replaces the old one, so a rollback to it undoes
  // this batch and leaves earlier ones in place. It needs an open transaction; with autocommit
  // each statement would stand on its own.
  if (mysql_real_query(connection_, kBatchSavepoint.data(), kBatchSavepoint.size()) != 0) {
    return std::unexpected(ClientError(mysql_errno(connection_), mysql_sqlstate(connection_),
                                       mysql_error(connection_)));
  }
  TRY(SetArraySize(static_cast<unsigned>(rows)));
  // Set before the bind, so that a failure from here on is reported by FinishBatch, which also
  // puts the array size back.
  pending_ = &batch;
  if (mysql_stmt_bind_param(stmt_, batch_binds_.data()) != 0) {
    // Recorded as an execution that is over and has failed.
    execute_result_ = 1;
    wait_status_ = 0;
  } else if (nonblocking_) {
    // Returns the events the client has to wait for, or 0 when the execution is already complete
    // and execute_result_ is set.
    wait_status_ = mysql_stmt_execute_start(&execute_result_, stmt_);
  } else {
    execute_result_ = mysql_stmt_execute(stmt_);
    wait_status_ = 0;
  }
  return {};
}

Status Statement::FinishBatch(size_t* failed_row) {
  *failed_row = 0;
  if (!pending_) {
    return {};
  }
  // Each round waits for the events the client asked for and lets it go on with those that came,
  // until it asks for none. A batch that was executed without the nonblocking calls skips the
  // loop.
  while (wait_status_ != 0) {
    pollfd p{static_cast<int>(mysql_get_socket(connection_)), 0, 0};
    if (wait_status_ & MYSQL_WAIT_READ) {
      p.events |= POLLIN;
    }
    if (wait_status_ & MYSQL_WAIT_WRITE) {
      p.events |= POLLOUT;
    }
    if (wait_status_ & MYSQL_WAIT_EXCEPT) {
      p.events |= POLLPRI;
    }
    if (::poll(&p, 1, -1) < 0) {
      continue;  // interrupted
    }
    int ready = 0;
    // A hang-up or socket error is passed on as readable, so that the client reads the socket and
    // finds the failure itself.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ready |= MYSQL_WAIT_READ;
    }
    if (p.revents & POLLOUT) {
      ready |= MYSQL_WAIT_WRITE;
    }
    if (p.revents & POLLPRI) {
      ready |= MYSQL_WAIT_EXCEPT;
    }
    wait_status_ = mysql_stmt_execute_cont(&execute_result_, stmt_, ready);
  }
  // Cleared before any return below, so that the batch is never finished twice.
  const TextBatch& batch = *std::exchange(pending_, nullptr);
  // Error text and number are taken now because the calls that follow can overwrite them.
  Error batch_error = execute_result_ == 0 ? Error{} : LastError();
  const unsigned batch_errno = execute_result_ == 0 ? 0 : mysql_stmt_errno(stmt_);
  // Must come before the replay, which runs the same statement with single values.
  TRY(SetArraySize(0));
  if (execute_result_ == 0) {
    return {};
  }
  if (batch_errno == CR_FUNCTION_NOT_SUPPORTED) {
    // The client refused the array before sending it: nothing ran.
    array_unsupported_ = true;
    return std::unexpected(batch_error);
  }
  return ReplayBatch(batch, batch_error, failed_row);
}

Status Statement::ExecuteRows(const TextBatch& batch, size_t* failed_row) {
  *failed_row = 0;
  // In a replay this sets the savepoint anew at the point just rolled back to, so both ways in
  // undo the same rows.
  if (mysql_real_query(connection_, kBatchSavepoint.data(), kBatchSavepoint.size()) != 0) {
    return std::unexpected(ClientError(mysql_errno(connection_), mysql_sqlstate(connection_),
                                       mysql_error(connection_)));
  }
  std::vector<Param> params;
  for (size_t row = 0; row < batch.rows(); ++row) {
    params.clear();
    for (size_t column = 0; column < batch.columns(); ++column) {
      // The Param only views the text, which stays in the batch until the row has been executed.
      params.push_back(Param::Text(batch.Get(row, column)));
    }
    // The row's error is held in executed, so the rollback below cannot replace it.
    if (auto executed = Execute(params); !executed) {
      *failed_row = row;
      (void)mysql_real_query(connection_, kBatchRollback.data(), kBatchRollback.size());
      return executed;
    }
  }
  return {};
}

// Finds the first failing row of a failed batch: undoes the batch, runs it
// one row at a time, and undoes what that inserted too, so that nothing of
// the batch stays.
Status Statement::ReplayBatch(const TextBatch& batch, const Error& batch_error,
                              size_t* failed_row) {
  *failed_row = 0;
  // This fails when the savepoint is gone, as after a deadlock that ended the whole transaction.
  // Replaying would then insert rows outside it, so the batch's own error is returned, with
  // failed_row at 0.
  if (mysql_real_query(connection_, kBatchRollback.data(), kBatchRollback.size()) != 0) {
    return std::unexpected(batch_error);
  }
  // A row that fails ends the replay here with its own error; ExecuteRows has then already undone
  // the rows before it.
  TRY(ExecuteRows(batch, failed_row));
  // Every row went in on its own: report the batch's failure at its start.
  (void)mysql_real_query(connection_, kBatchRollback.data(), kBatchRollback.size());
  return std::unexpected(batch_error);
}

// ---- BulkInserter ----

BulkInserter::BulkInserter(BatchStatement& statement, size_t columns, size_t batch_rows)
    : statement_(statement),
      batch_rows_(batch_rows),
      batches_{TextBatch(columns), TextBatch(columns)} {}

// numbers_ runs parallel to the rows of the batch, so a failed index leads to the caller's number.
// With batches of two and rows 10, 11 and 12, the first two are sent when 11 arrives and 12 is
// gathered in the other batch; a failed index of 1 then gives 11. A failure returned here may
// therefore belong to a row added earlier.
Status BulkInserter::Add(std::span<const std::string_view> row, int number) {
  batches_[filling_].Add(row);
  numbers_[filling_].push_back(number);
  if (batches_[filling_].rows() >= batch_rows_) {
    return Send();
  }
  return {};
}

Status BulkInserter::Flush() {
  // Send waits for the batch on its way before starting the last one, which the second wait then
  // covers.
  TRY(Send());
  return Wait();
}

// Starts the gathered batch once the one before it is in.
Status BulkInserter::Send() {
  // Comes first because the connection carries one batch at a time, because the other buffer must
  // be empty before rows go into it, and because this wait may switch one_at_a_time_ on.
  TRY(Wait());
  if (batches_[filling_].rows() == 0) {
    return {};
  }
  if (one_at_a_time_) {
    // The buffers are not swapped here: the rows are in, and the batch cleared, by the time this
    // returns.
    return InsertOneAtATime(filling_);
  }
  if (auto started = statement_.StartBatch(batches_[filling_]); !started) {
    // The batch failed before the server judged its rows, so its first row stands for it.
    failed_number_ = numbers_[filling_].front();
    return started;
  }
  sent_ = filling_;
  filling_ = 1 - filling_;
  return {};
}

Status BulkInserter::Wait() {
  if (sent_ < 0) {
    return {};
  }
  // Cleared first, so that a batch that failed is not waited for again.
  const int batch = std::exchange(sent_, -1);
  size_t failed = 0;
  if (auto finished = statement_.FinishBatch(&failed); !finished) {
    if (!statement_.array_unsupported()) {
      failed_number_ = numbers_[batch][failed];
      return finished;
    }
    // The refused batch is still complete and is inserted now; the flag spares later batches the
    // same refusal.
    one_at_a_time_ = true;
    return InsertOneAtATime(batch);
  }
  Done(batch);
  return {};
}

Status BulkInserter::InsertOneAtATime(int batch) {
  size_t failed = 0;
  if (auto executed = statement_.ExecuteRows(batches_[batch], &failed); !executed) {
    failed_number_ = numbers_[batch][failed];
    return executed;
  }
  Done(batch);
  return {};
}

void BulkInserter::Done(int batch) {
  // Counted before Clear, which brings rows() back to 0.
  inserted_ += batches_[batch].rows();
  batches_[batch].Clear();
  numbers_[batch].clear();
}

// ---- single values ----

Result<std::optional<Value>> QueryValue(Connection& connection, std::string_view sql,
                                        std::initializer_list<Param> params) {
  auto statement = Statement::Prepare(connection, sql);
  if (!statement) {
    return std::unexpected(statement.error());
  }
  TRY(statement->Execute(params));
  auto row = statement->Next();
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::nullopt;
  }
  if (statement->column_count() == 0) {
    return fail("query returned no column");
  }
  Value value;
  value.column = statement->column_name(0);
  value.null = statement->IsNull(0);
  // Text fails on a NULL, so the check must come before its result is dereferenced. The text is
  // copied because the view ends with the statement's buffers.
  if (!value.null) {
    value.text = std::string(*statement->Text(0));
  }
  // Drops the remaining rows so that the connection is free again; on the early returns the
  // statement's destructor does this.
  statement->Reset();
  return value;
}

Result<int64_t> AsInt(const Value& value) {
  if (value.null) {
    return failf("column 0 ({}) is NULL where a whole number is expected", value.column);
  }
  // Column 0 gives the same failure text as Statement::Int on the first column.
  return ParseInt(value.text, 0, value.column);
}

Result<std::optional<int64_t>> AsNullableInt(const Value& value) {
  if (value.null) {
    return std::nullopt;
  }
  return AsInt(value);
}

// ---- Transaction ----

Result<Transaction> Transaction::Begin(Connection& connection) {
  TRY(connection.Exec("START TRANSACTION"));
  return Transaction(&connection);
}

Result<Transaction> Transaction::BeginSnapshot(Connection& connection) {
  // With this clause the snapshot is taken now and not at the first read.
  TRY(connection.Exec("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"));
  return Transaction(&connection);
}

Result<Transaction> Transaction::BeginSnapshotWithScratch(Connection& connection) {
  TRY(connection.Exec("START TRANSACTION WITH CONSISTENT SNAPSHOT"));
  return Transaction(&connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  Rollback();
}

Status Transaction::Commit() {
  if (!connection_) {
    return fail("transaction already ended");
  }
  // The connection pointer is cleared only after COMMIT has succeeded. A failed check or COMMIT
  // leaves it set, so the destructor still rolls back.
  TRY(connection_->CheckCommit());
  TRY(connection_->Exec("COMMIT"));
  connection_ = nullptr;
  return {};
}

void Transaction::Rollback() {
  // Does nothing after a Commit, an earlier Rollback or a move, so the destructor can call it in
  // every case.
  if (connection_) {
    (void)connection_->Exec("ROLLBACK");
    connection_ = nullptr;
  }
}

// ---- NamedLock ----

Result<bool> GetLock(Connection& connection, std::string_view name, int timeout_seconds) {
  int left = timeout_seconds;
  for (;;) {
    // A timeout of 25 seconds waits in steps of 10, 10 and 5; a timeout of 0 asks once without
    // waiting.
    const int step = std::min(left, kLockWaitStepSeconds);
    auto got =
        QueryValue(connection, "SELECT GET_LOCK(?, ?)", {Param::Text(name), Param::Int(step)});
    if (!got) {
      return std::unexpected(got.error());
    }
    // GET_LOCK answers 1 when granted, 0 when its wait ran out and NULL on an error.
    if (!*got || (*got)->null) {
      return failf("lock {:?}: the server refused it", name);
    }
    if ((*got)->text == "1") {
      return true;
    }
    left -= step;
    if (left <= 0) {
      return false;
    }
  }
}

Status ReleaseLock(Connection& connection, std::string_view name) {
  // Only a failed query is an error; the answer that the lock was not held by this connection is
  // passed over.
  TRY(QueryValue(connection, "SELECT RELEASE_LOCK(?)", {Param::Text(name)}));
  return {};
}

Result<bool> HoldsLock(Connection& connection, std::string_view name) {
  TRY_ASSIGN(auto held, QueryValue(connection, "SELECT IS_USED_LOCK(?) = CONNECTION_ID()",
                                   {Param::Text(name)}));
  // IS_USED_LOCK is NULL for a free lock, which makes the comparison NULL and the result false.
  return held && !held->null && held->text == "1";
}

Result<NamedLock> NamedLock::Acquire(Connection& connection, std::string_view name,
                                     int timeout_seconds) {
  TRY_ASSIGN(bool granted, GetLock(connection, name, timeout_seconds));
  if (!granted) {
    return failf("lock {:?}: still held by another client after {} s", name, timeout_seconds);
  }
  return NamedLock(&connection, std::string(name));
}

NamedLock::NamedLock(NamedLock&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), name_(std::move(other.name_)) {}

NamedLock::~NamedLock() {
  // Null after a move, so that only the last owner releases the lock.
  if (connection_) {
    (void)ReleaseLock(*connection_, name_);
  }
}

}  // namespace zarn::mysql
