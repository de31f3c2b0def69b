/*
 * Deletes old configuration history in a background loop: run calls pruneOnce, which takes the
 * named lock and has pruneLocked delete batch after batch, then waits out the interval. mu_ is
 * held for a whole round, so the thread and a direct caller of pruneOnce take turns on the one
 * lock session. The stop token is looked at in the pauses, so a DELETE under way is not cut off.
 */
#include "store/history_pruner.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "logging/logger.h"

namespace tarnvale::store {
namespace {

// Taken without waiting: when another instance prunes, this one skips the
// round.
constexpr std::string_view kPruneLock = "'tarnvale.history.prune'";

std::string deleteBatchSql(std::size_t rows) {
  // Oldest first, so that a round cut short leaves only younger rows.
  return fmt::format("DELETE FROM config_history WHERE changed_at < ? ORDER BY changed_at, id LIMIT {}", rows);
}

}  // namespace

HistoryPruner::HistoryPruner(db::Settings database, PruneSettings settings, Clock& clock)
    : settings_(std::move(settings)), clock_(clock), locks_(std::move(database)) {}

HistoryPruner::~HistoryPruner() { stop(); }

void HistoryPruner::start() {
  // A second call while the thread exists does nothing; after stop() it is no longer joinable and
  // can be started again.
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
      // A round skipped because another instance holds the lock also lands here, with deleted at
      // 0.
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

Result<PruneRound> HistoryPruner::pruneOnce(std::stop_token stop) {
  std::lock_guard lock(mu_);
  auto got = locks_.tryLock(kPruneLock, {});
  if (got.error) return {{}, std::move(got.error)};
  if (!got.value) return {PruneRound{}, std::nullopt};
  const auto session = locks_.session();
  auto round = pruneLocked(*locks_.connection(), stop);
  // A release that fails ends the session, which lets the lock go too.
  (void)locks_.release(kPruneLock, {}, session);
  return round;
}

Result<PruneRound> HistoryPruner::pruneLocked(db::Connection& conn, std::stop_token stop) {
  PruneRound round{true, 0};
  // Fixed once per round: rows that age past it while the batches run wait for the next round.
  const auto cutoff = clock_.wallNow() - std::chrono::days(settings_.keepDays);
  const std::array<db::Param, 1> params{db::formatLocalDateTime(cutoff)};
  const std::string sql = deleteBatchSql(settings_.batchRows);
  while (true) {
    conn.startAttempt();
    auto deleted = conn.execute(sql, params);
    if (deleted.error) return {round, std::move(deleted.error)};
    round.deleted += deleted.value;
    // With batches of 1000, 2500 old rows go as 1000, 1000 and 500, and the short one ends the
    // round; exactly 2000 take a third DELETE that finds nothing.
    if (deleted.value < settings_.batchRows) return {round, std::nullopt};
    if (!pause(stop, settings_.batchPause)) return {round, std::nullopt};
  }
}

}  // namespace tarnvale::store
