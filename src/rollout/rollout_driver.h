#pragma once
// Drives the rollouts recorded in the database, on a thread of its own:
// while the broker is connected it takes or renews the lease of every
// running or paused rollout no other instance holds, starts the pushes of
// each one's batch under way on the push scheduler, records each device's
// outcome, and ends the batch as planBatch decides (restoring failed devices
// before a stop when the rollout asks for it).
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "handlers/context.h"
#include "metrics/metrics.h"
#include "rollout/rollout_store.h"
#include "store/db.h"

namespace tarnvale::rollout {

// The broker connection as the driver sees it: up now, and how many
// connections were made (a push that spans a reconnection may have lost its
// sends with the broker).
struct BrokerLink {
  std::function<bool()> up;
  std::function<std::uint64_t()> connections;
};

struct DriverSettings {
  std::string owner;  // this instance's name in the leases
  Clock::duration tick = std::chrono::milliseconds(500);
  unsigned leaseSeconds = 10;
};

// "<host>-<pid>-<random>": an owner name no other instance uses.
std::string instanceOwner();

class RolloutDriver {
 public:
  // `documents` writes the new and restored documents (with history rows
  // when history is on); `ctx` starts the pushes.
  RolloutDriver(RolloutStore& rollouts, store::DB& documents, handlers::Context& ctx, BrokerLink broker, Clock& clock,
                metrics::Metrics& metrics, DriverSettings settings);
  ~RolloutDriver();
  RolloutDriver(const RolloutDriver&) = delete;
  RolloutDriver& operator=(const RolloutDriver&) = delete;

  void start();
  // Asks the thread to end after the turn under way, without waiting.
  void requestStop();
  // Starts no more pushes and lets this instance's leases go; pushes under
  // way end as usual, and their devices are pushed again by whoever drives
  // the rollout next.
  void stop();

  // One turn: records the outcomes that came in, then, with the broker up,
  // moves every rollout this instance holds. The thread calls it every tick.
  void turn();

 private:
  using DeviceKey = std::pair<std::uint64_t, std::uint32_t>;  // rollout id, position
  struct Outcome {
    DeviceKey device;
    std::string devId;
    bool acknowledged = false;
    bool brokerAway = false;  // the connection was lost during the push
  };

  void run(const std::stop_token& stop);
  void recordOutcomes();
  void drive(const Rollout& rollout);
  void startPush(const Rollout& rollout, const RolloutDevice& device);
  bool restore(const Rollout& rollout, const RolloutDevice& device);
  void reportStates();
  void logOnce(const std::string& line);

  RolloutStore& rollouts_;
  store::DB& documents_;
  handlers::Context& ctx_;
  const BrokerLink broker_;
  Clock& clock_;
  metrics::Metrics& metrics_;
  const DriverSettings settings_;

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<Outcome> outcomes_;  // from the push scheduler's thread; guarded by mu_

  // Used by the turning thread only.
  std::set<DeviceKey> inFlight_;  // pushes this instance started that have not ended
  std::string lastError_;         // the last error line, not repeated every tick
  std::jthread thread_;           // last: stopped first
};

}  // namespace tarnvale::rollout
