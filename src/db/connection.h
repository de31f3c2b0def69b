#pragma once
// One client connection with its prepared statements. Not safe for
// concurrent use: the pool lends it to one caller at a time.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "db/handles.h"
#include "db/settings.h"
#include "db/value.h"

namespace tarnvale::db {

class Connection {
 public:
  // Connects with utf8mb4 and the session time zone of the host, without the
  // library's automatic reconnect: a reconnect would silently drop prepared
  // statements and open transactions, so a dead connection is replaced whole.
  static Result<std::unique_ptr<Connection>> open(const Settings& settings);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A text-protocol statement without a result (transaction control).
  MaybeError command(std::string_view sql);
  // A prepared read; the first row, or Error::NotFound() when there is none.
  Result<Row> firstRow(std::string_view sql, std::span<const Param> params);
  // A prepared read; every row, none being no error.
  Result<std::vector<Row>> rows(std::string_view sql, std::span<const Param> params);
  // A prepared write; the number of affected rows.
  Result<std::uint64_t> execute(std::string_view sql, std::span<const Param> params);

  // Several text-protocol statements in one call, one round trip to the
  // server; every value in `sql` must come from quote(). The outcome of each
  // statement in order: its rows, or for a write its affected-row count.
  // The server stops at the first failing statement; its error is returned.
  // Diagnostics show `shown`, the statements with ? for their values.
  struct Outcome {
    std::vector<Row> rows;
    std::uint64_t affected = 0;
  };
  Result<std::vector<Outcome>> batch(std::string_view sql, std::string_view shown);
  // `text` as an SQL string literal, escaped by the library for this
  // connection's character set and SQL mode.
  std::string quote(std::string_view text);

  // The names of the columns `sql` would return, in order, from the
  // server's description of the prepared statement (it is not run).
  Result<std::vector<std::string>> columnNames(std::string_view sql);

  Result<std::string> serverVersion();
  MaybeError ping();

  // The connection died or lost track of its protocol state; it must not be
  // used again.
  bool broken() const { return broken_; }
  // For callers that left the connection in a state they cannot vouch for.
  void markBroken() { broken_ = true; }

  // Whether a change may have reached the server since startAttempt(): an
  // autocommitted write was sent, or a COMMIT was. Until then a failed call
  // may be repeated on another connection without doing anything twice.
  void startAttempt() { writeSent_ = false; }
  bool writeSent() const { return writeSent_; }

  // Writes inside a transaction change nothing until COMMIT; see Transaction.
  void setInTransaction(bool on) { inTransaction_ = on; }
  bool inTransaction() const { return inTransaction_; }
  void markWriteSent() { writeSent_ = true; }

 private:
  Connection(MysqlHandle handle, const Diagnostics& diagnostics, std::shared_ptr<CutOff> cutOff, int socket)
      : mysql_(std::move(handle)), diagnostics_(diagnostics), cutOff_(std::move(cutOff)), socket_(socket) {}

  Result<MYSQL_STMT*> prepared(std::string_view sql);
  MaybeError bindAndExecute(MYSQL_STMT* stmt, std::span<const Param> params);
  // Up to `limit` rows of the executed statement.
  Result<std::vector<Row>> fetchRows(MYSQL_STMT* stmt, std::size_t limit);
  // Prepares (once), binds, runs and fetches at most `limit` rows.
  Result<std::vector<Row>> query(std::string_view sql, std::span<const Param> params, std::size_t limit);
  Result<std::vector<Row>> storedRows(MYSQL_RES* result);
  Error connectionError();
  Error statementError(MYSQL_STMT* stmt);
  void noteFailure(unsigned code);

  MysqlHandle mysql_;                                       // declared first so that it outlives its statements
  std::unordered_map<std::string, StmtHandle> statements_;  // by SQL text
  const Diagnostics diagnostics_;
  const std::shared_ptr<CutOff> cutOff_;  // where the socket is enlisted, if anywhere
  const int socket_;
  bool broken_ = false;
  bool writeSent_ = false;
  bool inTransaction_ = false;
};

// Client or server error codes after which a connection is unusable: it died,
// or it holds a result that no one will read (a table changed under a
// prepared statement). Such a connection is dropped, never reused.
bool leavesConnectionUnusable(unsigned code);

}  // namespace tarnvale::db
