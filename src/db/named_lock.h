#pragma once
// Named database locks (GET_LOCK). A lock belongs to the session that took
// it and goes when that session lets it go or ends, whatever else happens
// on the server, so that instances sharing one database can exclude each
// other without a table of their own.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/connection.h"
#include "db/settings.h"
#include "db/value.h"

namespace tarnvale::db {

// The name of a lock on one key: `prefix` and the digest of `keySql` (a
// quoted value or ?), since lock names are short and keys may be long.
std::string lockNameOnKey(std::string_view prefix, std::string_view keySql);
// "GET_LOCK(<name>, <seconds>)" and "RELEASE_LOCK(<name>)" for statements
// that take a lock inside a larger call; `nameSql` is an SQL expression.
std::string getLockSql(std::string_view nameSql, int waitSeconds);
std::string releaseLockSql(std::string_view nameSql);
// GET_LOCK's answer: 1 taken; 0 held by another session; NULL an error on
// the server.
bool lockTaken(const Row& row, std::size_t column = 0);

// A session of its own for named locks: a pool connection serves other
// callers between calls, and a lock must stay with the session that took
// it. Opened when first needed and again after it died. Not safe for
// concurrent use: its owner serialises the calls.
class LockSession {
 public:
  explicit LockSession(Settings settings) : settings_(std::move(settings)) {}
  LockSession(const LockSession&) = delete;
  LockSession& operator=(const LockSession&) = delete;

  // Takes the lock named by `nameSql` (its ? bound to `params`) without
  // waiting: true when taken, false when another session holds it. A
  // session that had died is replaced and asked again: a new session holds
  // no lock, so asking again is safe.
  Result<bool> tryLock(std::string_view nameSql, std::span<const Param> params);
  // Lets the lock go if it was taken in session `session` (an earlier
  // session's locks went with it). When that fails the session is ended,
  // the sure way to let its locks go, and the error returned.
  MaybeError release(std::string_view nameSql, std::span<const Param> params, std::uint64_t session);

  // Counts the sessions opened: the one a lock was taken in.
  std::uint64_t session() const { return session_; }
  // The open session's connection, for work under its locks; null when none.
  Connection* connection() { return conn_.get(); }

 private:
  // Opens a session when none is open (or the open one died).
  MaybeError ensureOpen();
  Result<bool> ask(const std::string& sql, std::span<const Param> params);

  const Settings settings_;
  std::unique_ptr<Connection> conn_;
  std::uint64_t session_ = 0;
};

}  // namespace tarnvale::db
