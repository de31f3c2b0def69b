#pragma once
// Retention of the configuration history: rows older than keepDays are
// deleted in small batches on a thread of the pruner's own, never on the
// lanes. With several instances on one database only one prunes at a time:
// each round runs under a named database lock, on a connection of its own
// (GET_LOCK belongs to the session that took it).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "db/connection.h"
#include "db/datetime.h"
#include "db/named_lock.h"
#include "db/settings.h"

namespace tarnvale::store {

struct PruneSettings {
  std::uint32_t keepDays = 0;  // rows older than this many days go
  std::size_t batchRows = 1000;
  // Between rounds, and between the batches of one round (so that the
  // configuration writes of the lanes are never held off for long).
  std::chrono::milliseconds interval{std::chrono::minutes(1)};
  std::chrono::milliseconds batchPause{200};
};

struct PruneRound {
  bool locked = false;        // false: another instance held the lock; nothing was done
  std::uint64_t deleted = 0;  // rows deleted in this round
};

class HistoryPruner {
 public:
  // The pauses between rounds and batches read `clock`; the cut-off is
  // keepDays before its wall time.
  HistoryPruner(db::Settings database, PruneSettings settings, Clock& clock);
  ~HistoryPruner();  // stops the thread
  HistoryPruner(const HistoryPruner&) = delete;
  HistoryPruner& operator=(const HistoryPruner&) = delete;

  // Starts the thread: a round at once, then one per interval.
  void start();
  // Ends the thread after the batch under way.
  void stop();

  // One round on the calling thread: takes the lock (without waiting),
  // deletes batches of rows older than the cut-off until a batch comes back
  // short or `stop` is requested, and lets the lock go.
  Result<PruneRound> pruneOnce(std::stop_token stop = {});

 private:
  void run(std::stop_token stop);
  Result<PruneRound> pruneLocked(db::Connection& conn, std::stop_token stop);
  // False when stop was requested during the wait.
  bool pause(std::stop_token stop, std::chrono::milliseconds d);

  const PruneSettings settings_;
  Clock& clock_;
  std::mutex mu_;          // one round at a time
  db::LockSession locks_;  // guarded by mu_; the rounds run on its connection
  std::mutex waitMu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace tarnvale::store
