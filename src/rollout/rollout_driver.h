#pragma once
// Drives the rollouts recorded in the database, on a thread of its own:
// while the broker is connected it takes or renews the lease of every
// running or paused rollout no other instance holds, starts the pushes of
// each one's batch under way on the push scheduler, records each device's
// outcome, and ends the batch as planBatch decides (restoring failed devices
// before a stop when the rollout asks for it, and those whose push fails
// after an abort).
//
// Every write it makes for a rollout holds the rollout's lease in its own
// transaction, so that an instance that lost the lease (stalled past it, a
// database wait, a lost machine) writes nothing more for it. A long turn
// renews the leases as it goes, well inside their length.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  // A device whose push could not be prepared (its document written) this
  // many times running fails, with the reason noted.
  int preparationAttempts = 3;
};

// "<host>-<pid>-<random>": an owner name no other instance uses.
std::string instanceOwner();

class RolloutDriver {
 public:
  // `documents` reads the devices pushed to; `rollouts` writes the new and
  // restored documents; `ctx` starts the pushes.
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
    std::uint64_t tenure = 0;  // of the lease the push was started under
    bool acknowledged = false;
    bool brokerAway = false;  // the connection was lost during the push
  };
  // A rollout whose lease this instance holds or held. A tenure is one
  // unbroken holding of the lease: what the driver knew of the rollout
  // (pushes in flight, preparations that failed) belongs to it, and the
  // outcome of a push started in an earlier one is not recorded.
  struct Tenure {
    std::uint64_t id = 0;
    bool held = false;  // as of the last renewal
    std::string name;   // the rollout's, for log lines
  };

  void run(const std::stop_token& stop);
  void recordOutcomes();
  // Takes or renews the leases; the rollouts held, or nothing when the
  // database could not be asked.
  std::optional<std::vector<Rollout>> renew();
  // Between the steps of a turn: renews the leases when the last renewal is
  // a quarter of a lease old; whether `rollout` is still held in the same
  // tenure.
  bool keepLease(std::uint64_t rollout);
  // A fenced write found the lease gone: the rollout is left alone.
  void leaseLost(std::uint64_t rollout);
  // Forgets what this instance knew of the rollout's batch.
  void forget(std::uint64_t rollout);
  void drive(const Rollout& rollout);
  // False: the lease was lost.
  bool startPush(const Rollout& rollout, const RolloutDevice& device);
  bool preparationFailed(const Rollout& rollout, const RolloutDevice& device, const std::string& why);
  // False: not done (an error, or the lease lost), tried again later.
  bool restore(const Rollout& rollout, std::uint32_t position, const std::string& devId);
  // A push under way when an operator aborted a rollout with
  // --restore-failed ended in failure: its device is put back as a stop
  // would have (tarnvalectl put back those that had failed by the abort).
  void restoreAfterAbort(const Outcome& failed);
  void reportStates();
  // An error line, logged when it differs from the last one under `key`
  // (a rollout, a device of one, or the leases), not every tick.
  void logOnce(const std::string& key, const std::string& line);
  void clearError(const std::string& key) { lastErrors_.erase(key); }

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
  std::set<DeviceKey> inFlight_;                   // pushes this instance started that have not ended
  std::map<std::uint64_t, Tenure> tenures_;        // by rollout id
  std::uint64_t lastTenure_ = 0;                   // the id of the latest tenure begun
  std::optional<Clock::time_point> renewedAt_;     // when the last renewal that succeeded was sent
  std::map<DeviceKey, int> preparationFailures_;   // running count per device
  std::map<std::string, std::string> lastErrors_;  // the last error line under each key
  std::jthread thread_;                            // last: stopped first
};

}  // namespace tarnvale::rollout
