/*
 * Builds the SQL for named locks and runs it on one dedicated connection. Both tryLock and release
 * work on conn_, while session_ numbers the connections opened, so a caller notes session() after
 * taking a lock and hands it back to release.
 */
#include "db/named_lock.h"

#include <fmt/format.h>

#include "db/diagnostics.h"

namespace tarnvale::db {

std::string lockNameOnKey(std::string_view prefix, std::string_view keySql) {
  // MD5 yields 32 hex digits however long the key is; prefix p: and key ? give CONCAT('p:',
  // MD5(?)).
  return fmt::format("CONCAT('{}', MD5({}))", prefix, keySql);
}

std::string getLockSql(std::string_view nameSql, int waitSeconds) {
  return fmt::format("GET_LOCK({}, {})", nameSql, waitSeconds);
}

std::string releaseLockSql(std::string_view nameSql) { return fmt::format("RELEASE_LOCK({})", nameSql); }

bool lockTaken(const Row& row, std::size_t column) { return row.size() > column && row[column].value.data == "1"; }

MaybeError LockSession::ensureOpen() {
  if (conn_ && !conn_->broken()) return std::nullopt;
  conn_.reset();
  auto opened = Connection::open(settings_);
  if (opened.error) {
    settings_.diagnostics.reportOpenFailure(describe(settings_), *opened.error);
    return opened.error;
  }
  conn_ = std::move(opened.value);
  // Counted only after a successful open, so the first session is 1 and 0 never matches an open
  // one.
  ++session_;
  return std::nullopt;
}

Result<bool> LockSession::ask(const std::string& sql, std::span<const Param> params) {
  if (auto err = ensureOpen()) return {false, std::move(err)};
  auto row = conn_->firstRow(sql, params);
  if (!row.error) return {lockTaken(row.value), std::nullopt};
  // The null conn_ tells tryLock that the session died; after an error on a live session it stays,
  // with its locks.
  if (conn_->broken()) conn_.reset();
  return {false, std::move(row.error)};
}

Result<bool> LockSession::tryLock(std::string_view nameSql, std::span<const Param> params) {
  const std::string sql = "SELECT " + getLockSql(nameSql, 0);
  const bool hadSession = conn_ != nullptr;
  auto got = ask(sql, params);
  // The session had died (the server closes idle ones after a while).
  if (got.error && hadSession && !conn_) got = ask(sql, params);
  return got;
}

MaybeError LockSession::release(std::string_view nameSql, std::span<const Param> params, std::uint64_t session) {
  // A lock from session 1 is already gone once session_ is 2.
  if (!conn_ || session != session_) return std::nullopt;
  if (conn_->broken()) {
    conn_.reset();  // the lock went with the session
    return std::nullopt;
  }
  auto row = conn_->firstRow("SELECT " + releaseLockSql(nameSql), params);
  if (!row.error) return std::nullopt;
  conn_.reset();
  return std::move(row.error);
}

}  // namespace tarnvale::db
