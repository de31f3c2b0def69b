/*
 * Turns a snapshot of one batch's device states into the next step: the members to push now and,
 * once every member has an outcome, how the batch ended. Nothing is kept between calls, so the
 * caller passes current states each time and carries out the plan itself. The integer helpers
 * split devices into batches and judge the failure threshold.
 */
#include "rollout/batch_plan.h"

#include <algorithm>

namespace tarnvale::rollout {
namespace {

bool hasOutcome(DeviceState s) { return s == DeviceState::Acknowledged || s == DeviceState::Failed; }

}  // namespace

bool thresholdPassed(std::size_t failed, std::size_t total, std::uint32_t maxFailures) {
  // Multiplied out, so no division rounds: with a limit of 33, 1 failed of 3 gives 100 > 99 and
  // passes it; with 25, 1 of 4 gives 100 > 100 and does not.
  return failed * 100 > static_cast<std::size_t>(maxFailures) * total;
}

std::uint32_t batchOf(std::size_t position, std::uint32_t batchSize) {
  return static_cast<std::uint32_t>(position / std::max<std::uint32_t>(batchSize, 1));
}

std::uint32_t batchCount(std::size_t devices, std::uint32_t batchSize) {
  const std::size_t size = std::max<std::uint32_t>(batchSize, 1);
  // Rounds up: 10 devices in batches of 4 give (10 + 3) / 4 = 3.
  return static_cast<std::uint32_t>((devices + size - 1) / size);
}

BatchPlan planBatch(RolloutState state, const RolloutRules& rules, bool lastBatch,
                    std::span<const BatchMember> members) {
  BatchPlan plan;
  if (!active(state)) return plan;
  // A paused rollout finishes the batch it has begun, and begins none.
  const bool begun = std::ranges::any_of(members, [](const auto& m) { return m.state != DeviceState::Pending; });
  const bool startPending = state == RolloutState::Running || begun;
  std::size_t outcomes = 0;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& m = members[i];
    if (hasOutcome(m.state)) {
      ++outcomes;
      if (m.state == DeviceState::Failed) plan.restore.push_back(i);
      continue;
    }
    // A push that is not running here (a restart, a lease taken over, sends
    // lost with the broker) is due again.
    if (m.inFlight) continue;
    if (m.state == DeviceState::Pushing || startPending) plan.push.push_back(i);
  }
  // The list has gathered every failed member so far; it survives only in a Stop with
  // restoreFailed set.
  failed = plan.restore.size();
  if (outcomes < members.size()) {
    plan.restore.clear();
    return plan;
  }
  if (thresholdPassed(failed, members.size(), rules.maxFailures)) {
    plan.end = BatchEnd::Stop;
    if (!rules.restoreFailed) plan.restore.clear();
    return plan;
  }
  plan.restore.clear();
  if (lastBatch) {
    plan.end = BatchEnd::Done;
  } else if (state == RolloutState::Running) {
    plan.end = BatchEnd::NextBatch;
  }
  return plan;
}

}  // namespace tarnvale::rollout
