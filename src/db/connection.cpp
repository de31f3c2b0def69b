/*
 * Runs SQL over one MariaDB client connection and turns the results into Rows, with failures
 * carried as Error values. Single statements are prepared once, cached by their SQL text and
 * executed with bound parameters, while command() and batch() send plain text. Library failures on
 * an open connection pass through connectionError() or statementError(), which set broken_ when
 * the connection cannot be reused. Outside a transaction, execute() and batch() set writeSent_
 * before the change goes out, so that a caller can tell whether a repeat could apply it twice.
 */
#include "db/connection.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "db/diagnostics.h"
#include "db/options.h"
#include "db/tls.h"

namespace tarnvale::db {

namespace {

// Most columns fit; longer values are fetched again at their full length.
constexpr unsigned long kInlineColumnBytes = 256;

// The library's global set-up must not run in two threads at once, so the first connection does it
// and concurrent ones wait for it to finish.
void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Error mysqlError(unsigned code, const char* text) {
  return Error::WithCode(code, fmt::format("Error {}: {}", code, text));
}

// Values are fetched as text whatever their column type, so the kind is what tells a reader how to
// interpret them. Types not listed, such as BIT, become Other.
Value::Kind kindOf(const MYSQL_FIELD& f) {
  const bool binary = f.charsetnr == 63;
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return Value::Kind::Integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return Value::Kind::Real;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return Value::Kind::Decimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return Value::Kind::Time;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_JSON:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    // The server reports TEXT and BLOB columns under the same type codes; only the character set
    // tells them apart.
    case MYSQL_TYPE_BLOB: return binary ? Value::Kind::Bytes : Value::Kind::Text;
    default: return Value::Kind::Other;
  }
}

// Times one statement and reports it when it failed or was slow.
class StatementTimer {
 public:
  // Keeps a reference and a view, not copies: the diagnostics and the SQL text must outlive the
  // timer. Nothing is reported on destruction, so each path has to call done().
  StatementTimer(const Diagnostics& diagnostics, std::string_view sql)
      : diagnostics_(diagnostics), sql_(sql), start_(diagnostics.time().now()) {}
  void done(const MaybeError& error) const {
    diagnostics_.reportStatement(sql_, diagnostics_.time().now() - start_, error);
  }

 private:
  const Diagnostics& diagnostics_;
  std::string_view sql_;
  Clock::time_point start_;
};

}  // namespace

// Ordinary SQL errors, such as a duplicate key, give false: the statement failed but the
// connection can go on.
bool leavesConnectionUnusable(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_NEW_STMT_METADATA:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN: return true;
    default: return false;
  }
}

// Options and TLS have to be set between mysql_init and mysql_real_connect, since they shape the
// handshake. Each early return drops the handle, so a half-opened connection never reaches the
// caller.
Result<std::unique_ptr<Connection>> Connection::open(const Settings& s) {
  if (s.cutOff && s.cutOff->triggered()) return {nullptr, cutOffError()};
  initLibraryOnce();
  MysqlHandle handle(mysql_init(nullptr));
  if (!handle) return {nullptr, Error("cannot allocate a database connection")};
  // At least one second: a count of 0 becomes 1, and so does -5, which as an unsigned number would
  // be a time-out of over four billion seconds.
  const auto seconds = [](std::chrono::seconds t) { return static_cast<unsigned>(std::max<long long>(t.count(), 1)); };
  const unsigned connectTimeout = seconds(s.connectTimeout);
  const unsigned readTimeout = seconds(s.readTimeout);
  const unsigned writeTimeout = seconds(s.writeTimeout);
  const my_bool reconnect = 0;
  if (auto err = setOptions(handle.get(), {{MYSQL_SET_CHARSET_NAME, "utf8mb4", "MYSQL_SET_CHARSET_NAME"},
                                           {MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout, "MYSQL_OPT_CONNECT_TIMEOUT"},
                                           {MYSQL_OPT_READ_TIMEOUT, &readTimeout, "MYSQL_OPT_READ_TIMEOUT"},
                                           {MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout, "MYSQL_OPT_WRITE_TIMEOUT"},
                                           {MYSQL_OPT_RECONNECT, &reconnect, "MYSQL_OPT_RECONNECT"},
                                           // Date-times are the host's wall-clock time on both sides.
                                           {MYSQL_INIT_COMMAND, "SET time_zone = 'SYSTEM'", "MYSQL_INIT_COMMAND"}})) {
    return {nullptr, std::move(*err)};
  }
  // Without TLS, a server (or whoever stands in for it) that asks for a
  // clear-text plugin gets no password.
  if (!s.tls.enabled) {
    if (auto err = setOptions(
            handle.get(), {{MARIADB_OPT_RESTRICTED_AUTH, kPluginsWithoutClearText, "MARIADB_OPT_RESTRICTED_AUTH"}})) {
      return {nullptr, std::move(*err)};
    }
  }
  if (auto err = applyTls(handle.get(), s.tls)) return {nullptr, std::move(*err)};
  // CLIENT_MULTI_STATEMENTS is what lets batch() send several statements in one call; without it
  // the server rejects the text after the first semicolon.
  if (mysql_real_connect(handle.get(), s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(), s.port,
                         nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    return {nullptr, mysqlError(mysql_errno(handle.get()), mysql_error(handle.get()))};
  }
  const int socket = static_cast<int>(mysql_get_socket(handle.get()));
  // The cut-off may have been triggered while the connection was being made, after the check at
  // the top. enlist() tests and registers under one lock, so a socket is either refused here or
  // shut down by the trigger.
  if (s.cutOff && !s.cutOff->enlist(socket)) return {nullptr, cutOffError()};
  return {std::unique_ptr<Connection>(new Connection(std::move(handle), s.diagnostics, s.cutOff, socket)),
          std::nullopt};
}

// The order matters: statements are closed while their connection still exists, and the socket is
// withdrawn before mysql_, destroyed after this body, closes it and frees its number for reuse.
Connection::~Connection() {
  statements_.clear();
  if (cutOff_) cutOff_->withdraw(socket_);
}

void Connection::noteFailure(unsigned code) {
  if (leavesConnectionUnusable(code)) broken_ = true;
}

// Call it right after the failing library call, because the next call on the connection overwrites
// the code and text.
Error Connection::connectionError() {
  const unsigned code = mysql_errno(mysql_.get());
  noteFailure(code);
  return mysqlError(code, mysql_error(mysql_.get()));
}

// Statement calls keep their error on the statement handle, not on the connection, so it is read
// from there.
Error Connection::statementError(MYSQL_STMT* stmt) {
  const unsigned code = mysql_stmt_errno(stmt);
  noteFailure(code);
  return mysqlError(code, mysql_stmt_error(stmt));
}

// Reads no result, so a statement that returns rows would leave the connection out of step for the
// next call. It does not touch writeSent_ either; whoever sends a COMMIT calls markWriteSent().
MaybeError Connection::command(std::string_view sql) {
  StatementTimer timer(diagnostics_, sql);
  MaybeError error;
  if (mysql_real_query(mysql_.get(), sql.data(), sql.size()) != 0) error = connectionError();
  timer.done(error);
  return error;
}

// The returned pointer is borrowed: statements_ owns the handle until the connection is destroyed.
// Each distinct SQL text adds an entry, so changing values belong in parameters. A failed prepare
// is not cached and is tried again next time.
Result<MYSQL_STMT*> Connection::prepared(std::string_view sql) {
  const std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) return {it->second.get(), std::nullopt};
  StmtHandle stmt(mysql_stmt_init(mysql_.get()));
  if (!stmt) return {nullptr, connectionError()};
  if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return {nullptr, statementError(stmt.get())};
  MYSQL_STMT* raw = stmt.get();
  statements_.emplace(key, std::move(stmt));
  return {raw, std::nullopt};
}

MaybeError Connection::bindAndExecute(MYSQL_STMT* stmt, std::span<const Param> params) {
  // The library reads one bind per placeholder without knowing the array's size, so a shorter list
  // would be read past its end.
  if (mysql_stmt_param_count(stmt) != params.size()) {
    return Error(fmt::format("statement takes {} parameters, {} given", mysql_stmt_param_count(stmt), params.size()));
  }
  std::vector<MYSQL_BIND> binds(params.size());
  // The binds point into this vector and into the caller's parameters, so both have to stay in
  // place until the execute call returns. Sizing it up front avoids a reallocation.
  std::vector<unsigned long> lengths(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    if (!params[i]) {
      b.buffer_type = MYSQL_TYPE_NULL;
      continue;
    }
    lengths[i] = params[i]->size();
    // Every value goes out as a string and the server converts it to the column's type.
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(params[i]->data());  // read only by the library
    b.buffer_length = lengths[i];
    b.length = &lengths[i];
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return statementError(stmt);
  if (mysql_stmt_execute(stmt) != 0) return statementError(stmt);
  return std::nullopt;
}

Result<std::vector<Row>> Connection::fetchRows(MYSQL_STMT* stmt, std::size_t limit) {
  // The metadata is taken after each execution: the table may have changed
  // since the statement was prepared.
  ResultHandle meta(mysql_stmt_result_metadata(stmt));
  if (!meta) return {{}, Error("statement returned no result set")};
  const unsigned count = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());

  // Brings the complete result to the client, so `limit` caps the rows copied out, not the rows
  // the server sends.
  if (mysql_stmt_store_result(stmt) != 0) return {{}, statementError(stmt)};
  // Freed on every way out, so the statement can run again.
  struct FreeResult {
    MYSQL_STMT* s;
    ~FreeResult() { mysql_stmt_free_result(s); }
  } freeResult{stmt};

  std::vector<MYSQL_BIND> binds(count);
  std::vector<std::string> buffers(count);
  std::vector<unsigned long> lengths(count);
  std::vector<my_bool> nulls(count);
  std::vector<my_bool> truncated(count);
  // Rebinds the inline buffers; a long value of the previous row replaced one.
  const auto bindInline = [&]() -> MaybeError {
    for (unsigned i = 0; i < count; ++i) {
      // Needed for short values too: their buffers were moved into the previous row and no longer
      // have the bound size.
      buffers[i].assign(kInlineColumnBytes, '\0');
      MYSQL_BIND& b = binds[i];
      b.buffer_type = MYSQL_TYPE_STRING;  // every value as text
      b.buffer = buffers[i].data();
      b.buffer_length = kInlineColumnBytes;
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &truncated[i];
    }
    if (count > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0) return statementError(stmt);
    return std::nullopt;
  };

  std::vector<Row> out;
  while (out.size() < limit) {
    if (auto err = bindInline()) return {{}, std::move(err)};
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    // Truncation is no failure here: the row is valid, and its long columns are fetched again
    // below.
    if (rc != 0 && rc != MYSQL_DATA_TRUNCATED) return {{}, statementError(stmt)};

    Row row;
    row.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      Column col{std::string(fields[i].name, fields[i].name_length), {}};
      // A NULL keeps its column name and a default Value, so the row still has one entry per
      // column.
      if (nulls[i]) {
        row.push_back(std::move(col));
        continue;
      }
      // A 256-byte value fits inline. One of 300 bytes gets a 301-byte buffer, is read again from
      // offset 0 and is then cut to 300 by the resize below.
      if (lengths[i] > kInlineColumnBytes) {
        buffers[i].assign(lengths[i] + 1, '\0');
        binds[i].buffer = buffers[i].data();
        binds[i].buffer_length = lengths[i] + 1;
        if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0) return {{}, statementError(stmt)};
      }
      buffers[i].resize(lengths[i]);
      col.value.kind = kindOf(fields[i]);
      col.value.data = std::move(buffers[i]);
      row.push_back(std::move(col));
    }
    out.push_back(std::move(row));
  }
  return {std::move(out), std::nullopt};
}

// Has no timer of its own; firstRow() and rows() time it, so that a statement is reported once.
Result<std::vector<Row>> Connection::query(std::string_view sql, std::span<const Param> params, std::size_t limit) {
  auto stmt = prepared(sql);
  if (stmt.error) return {{}, std::move(stmt.error)};
  if (auto err = bindAndExecute(stmt.value, params)) return {{}, std::move(err)};
  return fetchRows(stmt.value, limit);
}

// A missing row becomes NotFound before the timer reports, which keeps it out of the failure count
// in the metrics.
Result<Row> Connection::firstRow(std::string_view sql, std::span<const Param> params) {
  StatementTimer timer(diagnostics_, sql);
  auto fetched = query(sql, params, 1);
  Result<Row> out;
  if (fetched.error) {
    out.error = std::move(fetched.error);
  } else if (fetched.value.empty()) {
    out.error = Error::NotFound();
  } else {
    out.value = std::move(fetched.value.front());
  }
  timer.done(out.error);
  return out;
}

Result<std::vector<Row>> Connection::rows(std::string_view sql, std::span<const Param> params) {
  StatementTimer timer(diagnostics_, sql);
  auto out = query(sql, params, std::numeric_limits<std::size_t>::max());
  timer.done(out.error);
  return out;
}

// A failed prepare returns with writeSent_ untouched, since preparing changes nothing and the call
// may be repeated. Within a transaction the flag is left to the COMMIT.
Result<std::uint64_t> Connection::execute(std::string_view sql, std::span<const Param> params) {
  StatementTimer timer(diagnostics_, sql);
  Result<std::uint64_t> out;
  auto stmt = prepared(sql);
  if (stmt.error) {
    out.error = std::move(stmt.error);
  } else {
    // From here on the server may apply the change, even if no answer comes.
    if (!inTransaction_) writeSent_ = true;
    if (auto err = bindAndExecute(stmt.value, params)) {
      out.error = std::move(err);
    } else {
      out.value = mysql_stmt_affected_rows(stmt.value);
    }
  }
  timer.done(out.error);
  return out;
}

std::string Connection::quote(std::string_view text) {
  // Escaping at most doubles the text; the other 3 bytes are two quotes and the library's
  // terminator. For it's that is 11 bytes: the escaped text takes 5, the closing quote overwrites
  // the terminator, and 7 remain.
  std::string out(text.size() * 2 + 3, '\0');
  out[0] = '\'';
  const unsigned long n = mysql_real_escape_string(mysql_.get(), out.data() + 1, text.data(), text.size());
  out[n + 1] = '\'';
  out.resize(n + 2);
  return out;
}

// Text-protocol counterpart of fetchRows(). The lengths belong to the current row only and are
// needed because a value may contain zero bytes.
Result<std::vector<Row>> Connection::storedRows(MYSQL_RES* result) {
  const unsigned count = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  std::vector<Row> out;
  while (MYSQL_ROW values = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    Row row;
    row.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      Column col{std::string(fields[i].name, fields[i].name_length), {}};
      if (values[i] != nullptr) {
        col.value.kind = kindOf(fields[i]);
        col.value.data.assign(values[i], lengths[i]);
      }
      row.push_back(std::move(col));
    }
    out.push_back(std::move(row));
  }
  return {std::move(out), std::nullopt};
}

// On failure the outcomes of the statements before it stay in the value beside the error.
// Diagnostics get `shown` because `sql` has the values written into it.
Result<std::vector<Connection::Outcome>> Connection::batch(std::string_view sql, std::string_view shown) {
  StatementTimer timer(diagnostics_, shown);
  Result<std::vector<Outcome>> out;
  // Whatever the batch writes may be applied from here on.
  if (!inTransaction_) writeSent_ = true;
  MYSQL* m = mysql_.get();
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    out.error = connectionError();
    timer.done(out.error);
    return out;
  }
  // Every result is read, even after a failure, so that the connection is
  // ready for the next call.
  for (;;) {
    Outcome outcome;
    if (ResultHandle result(mysql_store_result(m)); result) {
      auto rows = storedRows(result.get());
      if (!out.error) outcome.rows = std::move(rows.value);
    } else if (mysql_field_count(m) == 0) {
      outcome.affected = mysql_affected_rows(m);
    } else if (!out.error) {
      out.error = connectionError();
    }
    if (!out.error) out.value.push_back(std::move(outcome));
    // Negative means no more results, 0 that another is ready, and positive that the next
    // statement failed.
    const int next = mysql_next_result(m);
    if (next < 0) break;
    if (next > 0) {
      if (!out.error) out.error = connectionError();
      break;
    }
  }
  timer.done(out.error);
  return out;
}

// Shares the statement cache, so a later read with the same text is already prepared. A write has
// no metadata and ends in an error.
Result<std::vector<std::string>> Connection::columnNames(std::string_view sql) {
  StatementTimer timer(diagnostics_, sql);
  Result<std::vector<std::string>> out;
  auto stmt = prepared(sql);
  if (stmt.error) {
    out.error = std::move(stmt.error);
  } else if (ResultHandle meta(mysql_stmt_result_metadata(stmt.value)); !meta) {
    out.error = Error("statement returns no result set");
  } else {
    const unsigned count = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    for (unsigned i = 0; i < count; ++i) out.value.emplace_back(fields[i].name, fields[i].name_length);
  }
  timer.done(out.error);
  return out;
}

Result<std::string> Connection::serverVersion() {
  auto row = firstRow("SELECT VERSION()", {});
  if (row.error) return {{}, std::move(row.error)};
  if (row.value.empty()) return {{}, Error("server sent no version")};
  return {std::move(row.value.front().value.data), std::nullopt};
}

// Automatic reconnect is off, so a dead connection fails here and is marked broken instead of
// being quietly replaced.
MaybeError Connection::ping() {
  StatementTimer timer(diagnostics_, "ping");
  MaybeError error;
  if (mysql_ping(mysql_.get()) != 0) error = connectionError();
  timer.done(error);
  return error;
}

}  // namespace tarnvale::db
