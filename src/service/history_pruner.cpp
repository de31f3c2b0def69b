#include "service/history_pruner.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "logging/logger.h"

namespace tarnvale::service {
namespace {

// A time-out of 0: when another instance prunes, this one skips the round.
constexpr const char* kGetPruneLock = "SELECT GET_LOCK('tarnvale.history.prune', 0)";
constexpr const char* kReleasePruneLock = "SELECT RELEASE_LOCK('tarnvale.history.prune')";

std::string deleteBatchSql(std::size_t rows) {
  // Oldest first, so that a round cut short leaves only younger rows.
  return fmt::format("DELETE FROM config_history WHERE changed_at < ? ORDER BY changed_at, id LIMIT {}", rows);
}

}  // namespace

HistoryPruner::HistoryPruner(db::Settings database, PruneSettings settings, Clock& clock)
    : database_(std::move(database)), settings_(std::move(settings)), clock_(clock) {}

HistoryPruner::~HistoryPruner() { stop(); }

void HistoryPruner::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void HistoryPruner::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void HistoryPruner::run(std::stop_token stop) {
  std::string lastError;
  do {
    auto round = pruneOnce(stop);
    if (round.error) {
      // Said once per kind of failure, not once a minute.
      if (round.error->text() != lastError) TV_WARN("history retention: {}", round.error->text());
      lastError = round.error->text();
    } else {
      if (!lastError.empty()) TV_INFO("history retention works again");
      lastError.clear();
      if (round.value.deleted > 0) {
        TV_INFO("history retention: deleted {} rows older than {} days", round.value.deleted, settings_.keepDays);
      }
    }
  } while (pause(stop, settings_.interval));
}

bool HistoryPruner::pause(std::stop_token stop, std::chrono::milliseconds d) {
  std::unique_lock lock(waitMu_);
  clock_.waitUntil(lock, wake_, stop, clock_.now() + d, [] { return false; });
  return !stop.stop_requested();
}

MaybeError HistoryPruner::ensureConnection() {
  if (conn_ && !conn_->broken()) return std::nullopt;
  conn_.reset();
  auto opened = db::Connection::open(database_);
  if (opened.error) return opened.error;
  conn_ = std::move(opened.value);
  return std::nullopt;
}

Result<PruneRound> HistoryPruner::pruneOnce(std::stop_token stop) {
  std::lock_guard lock(mu_);
  if (auto err = ensureConnection()) return {{}, std::move(err)};
  auto got = conn_->firstRow(kGetPruneLock, {});
  if (got.error && conn_->broken()) {
    // The idle connection had died (the server closes idle ones after a
    // while): a new session holds no lock, so asking again is safe.
    if (auto err = ensureConnection()) return {{}, std::move(err)};
    got = conn_->firstRow(kGetPruneLock, {});
  }
  if (got.error) {
    if (conn_->broken()) conn_.reset();
    return {{}, std::move(got.error)};
  }
  // 1: taken; 0: another instance prunes; NULL: an error on the server.
  if (got.value.empty() || got.value.front().value.data != "1") return {PruneRound{}, std::nullopt};

  auto round = pruneLocked(stop);
  if (conn_ && !conn_->broken()) {
    if (auto released = conn_->firstRow(kReleasePruneLock, {}); released.error) {
      // Ending the session is the sure way to let the lock go.
      conn_.reset();
    }
  } else {
    conn_.reset();  // the lock went with the session
  }
  return round;
}

Result<PruneRound> HistoryPruner::pruneLocked(std::stop_token stop) {
  PruneRound round{true, 0};
  const auto cutoff = settings_.now() - std::chrono::days(settings_.keepDays);
  const std::array<db::Param, 1> params{db::formatLocalDateTime(cutoff)};
  const std::string sql = deleteBatchSql(settings_.batchRows);
  while (true) {
    conn_->startAttempt();
    auto deleted = conn_->execute(sql, params);
    if (deleted.error) return {round, std::move(deleted.error)};
    round.deleted += deleted.value;
    if (deleted.value < settings_.batchRows) return {round, std::nullopt};
    if (!pause(stop, settings_.batchPause)) return {round, std::nullopt};
  }
}

}  // namespace tarnvale::service
