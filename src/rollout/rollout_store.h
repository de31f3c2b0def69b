#pragma once
// The rollouts in the database: what the service's driver reads and writes
// while it holds a rollout's lease, and what tarnvalectl records and shows.
// Every value goes to the server as a bound parameter; the only names built
// into statements are the fixed document and digest columns.
#include <cstdint>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "db/pool.h"
#include "rollout/rollout_records.h"
#include "store/history_record.h"

namespace tarnvale::rollout {

// What the driver needs of the database; tests hand in a fake.
class RolloutStore {
 public:
  virtual ~RolloutStore() = default;

  // Takes or renews the lease of every running or paused rollout that no
  // other owner holds unexpired, for `leaseSeconds` of the database's UTC
  // time; returns those `owner` now holds.
  virtual Result<std::vector<Rollout>> claim(const std::string& owner, unsigned leaseSeconds) = 0;
  // The devices of one batch, in order.
  virtual Result<std::vector<RolloutDevice>> batchDevices(std::uint64_t rollout, std::uint32_t batch) = 0;

  // The writes of the driver below take `owner`, and each is done in one
  // transaction with a look at the rollout's lease: it is written only while
  // `owner` holds the lease unexpired (or held it last, once the rollout
  // has ended and no one can take it up), and LeaseLost writes nothing.

  // What a device's push sends, written first: keeps what the device
  // stores under the rollout's document (once only: a push done again keeps
  // the first), writes the rollout's document as any configuration write
  // does (digests with it, a history row when history is on), marks the
  // device pushing, and reads back the text the database now holds.
  // Error::NotFound() when the device has no row.
  virtual Result<PreparedPush> preparePush(const Rollout& rollout, const RolloutDevice& device,
                                           const std::string& owner) = 0;
  // A pending or pushing device's outcome, with a note (empty: none).
  // Unchanged when it had one already.
  virtual Result<Fenced> setOutcome(std::uint64_t rollout, std::uint32_t position, DeviceState outcome,
                                    const std::string& note, const std::string& owner) = 0;
  virtual Result<PreviousDocument> previous(std::uint64_t rollout, std::uint32_t position) = 0;
  // Puts back what the device at `position` stored before the rollout
  // wrote, as a configuration write, where its document still has the
  // digest the rollout's write gave it; where it changed since (an
  // operator, a later report), the newer document stays and the device's
  // note says so. `owner` empty: for tarnvalectl, which holds no lease.
  virtual Result<Restored> restore(const Rollout& rollout, std::uint32_t position, const std::string& devId,
                                   const std::string& owner) = 0;
  // The batch under way ended: the next one starts, or the rollout ends
  // (`end` Stop or Done). False, and nothing changed, when the lease or the
  // state changed meanwhile.
  virtual Result<bool> endBatch(const Rollout& rollout, const std::string& owner, BatchEnd end) = 0;
  // Lets every lease of `owner` go, so that another instance takes over at once.
  virtual MaybeError release(const std::string& owner) = 0;
  // How many rollouts are in each state.
  virtual Result<std::vector<std::pair<RolloutState, std::uint64_t>>> countByState() = 0;
  // One rollout by id, whatever its state or lease; Error::NotFound() when
  // there is none.
  virtual Result<Rollout> rollout(std::uint64_t id) = 0;
};

class DatabaseRolloutStore final : public RolloutStore {
 public:
  // The documents a rollout writes and restores are recorded in the history
  // as `history` says, stamped with `clock`'s wall time.
  DatabaseRolloutStore(db::Pool& pool, store::HistoryRecording history, const Clock& clock)
      : pool_(pool), history_(std::move(history)), clock_(clock) {}

  Result<std::vector<Rollout>> claim(const std::string& owner, unsigned leaseSeconds) override;
  Result<std::vector<RolloutDevice>> batchDevices(std::uint64_t rollout, std::uint32_t batch) override;
  Result<PreparedPush> preparePush(const Rollout& rollout, const RolloutDevice& device,
                                   const std::string& owner) override;
  Result<Fenced> setOutcome(std::uint64_t rollout, std::uint32_t position, DeviceState outcome, const std::string& note,
                            const std::string& owner) override;
  Result<PreviousDocument> previous(std::uint64_t rollout, std::uint32_t position) override;
  Result<Restored> restore(const Rollout& rollout, std::uint32_t position, const std::string& devId,
                           const std::string& owner) override;
  Result<bool> endBatch(const Rollout& rollout, const std::string& owner, BatchEnd end) override;
  MaybeError release(const std::string& owner) override;
  Result<std::vector<std::pair<RolloutState, std::uint64_t>>> countByState() override;
  Result<Rollout> rollout(std::uint64_t id) override;

  // --- tarnvalectl ---
  // Records a rollout in the state running with its devices in order, in
  // one transaction; "rollout NAME exists already" when the name is taken,
  // and an error naming them when some of the devices are in a running or
  // paused rollout of the same document (two would push it at once, and
  // each would keep the other's file as the one to restore).
  MaybeError create(const Rollout& rollout, const std::vector<std::string>& devIds);
  // One rollout and every device, in order; "unknown rollout NAME" when there is none.
  Result<std::pair<Rollout, std::vector<RolloutDevice>>> find(const std::string& name);
  // Every rollout, oldest first, with its devices.
  Result<std::vector<std::pair<Rollout, std::vector<RolloutDevice>>>> all();
  // Moves the rollout from one of `from` to `to`; false when its state was none of them.
  Result<bool> setState(const std::string& name, const std::vector<RolloutState>& from, RolloutState to);
  // The registered device ids of `area`, in dev_id order.
  Result<std::vector<std::string>> devicesOfArea(const std::string& area);
  // The ids of `devIds` that have no device row, in their order.
  Result<std::vector<std::string>> unknownDevices(const std::vector<std::string>& devIds);
  // The devices of `devIds` whose row (the first, as the service reads it)
  // has an s_role no push topic is built from (neither "device" nor
  // "aggserv", compared as bytes), with that role ("" for NULL), in their order.
  Result<std::vector<std::pair<std::string, std::string>>> devicesWithoutPushRole(
      const std::vector<std::string>& devIds);

 private:
  Result<std::vector<RolloutDevice>> devicesOf(db::Connection& conn, std::uint64_t rollout);
  MaybeError refuseDevicesInActiveRollouts(db::Connection& conn, const std::string& docName,
                                           const std::vector<std::string>& devIds);

  db::Pool& pool_;
  const store::HistoryRecording history_;
  const Clock& clock_;
};

}  // namespace tarnvale::rollout
