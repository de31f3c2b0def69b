#pragma once
// What a rollout does next with its batch under way, decided from the
// states of the batch's devices alone: which devices to push now, and
// whether the batch has ended and how. No database, no clock, no broker.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rollout/rollout_state.h"

namespace tarnvale::rollout {

struct RolloutRules {
  std::uint32_t batchSize = 1;
  std::uint32_t maxFailures = 0;  // percent of a batch, 0-100
  bool restoreFailed = false;
};

// One device of the batch under way.
struct BatchMember {
  std::string devId;
  DeviceState state = DeviceState::Pending;
  bool inFlight = false;  // its push runs in this instance now
};

enum class BatchEnd {
  Open,       // some device has no outcome yet, or the rollout is paused
  NextBatch,  // within the threshold: the next batch starts
  Stop,       // the failed share passed the threshold
  Done,       // the last batch ended within the threshold
};

struct BatchPlan {
  std::vector<std::size_t> push;  // members to push now
  BatchEnd end = BatchEnd::Open;
  std::vector<std::size_t> restore;  // with Stop: the failed members to restore
};

// `lastBatch`: no batch follows this one.
BatchPlan planBatch(RolloutState state, const RolloutRules& rules, bool lastBatch,
                    std::span<const BatchMember> members);

// More than `maxFailures` percent of `total` failed.
bool thresholdPassed(std::size_t failed, std::size_t total, std::uint32_t maxFailures);

// The batch of the device at `position` (0-based) in the rollout's order.
std::uint32_t batchOf(std::size_t position, std::uint32_t batchSize);
// How many batches `devices` devices make; the last may be smaller.
std::uint32_t batchCount(std::size_t devices, std::uint32_t batchSize);

}  // namespace tarnvale::rollout
