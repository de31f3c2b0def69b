#pragma once
// The states of a rollout and of each of its devices, and their names as the
// database and tarnvalectl spell them.
#include <optional>
#include <string_view>

namespace tarnvale::rollout {

enum class RolloutState {
  Running,  // batches start one after another
  Paused,   // the batch under way finishes; no new batch starts
  Stopped,  // a batch's failed share passed the threshold
  Aborted,  // ended by an operator: no new push starts
  Done,     // every batch ended within the threshold
};

enum class DeviceState {
  Pending,       // its batch has not started
  Pushing,       // the new document is stored; its push runs or is due again
  Acknowledged,  // the device acknowledged the new digest
  Failed,        // the push gave up or timed out, or the device has no row
};

std::string_view stateName(RolloutState state);
std::string_view stateName(DeviceState state);
std::optional<RolloutState> rolloutStateNamed(std::string_view name);
std::optional<DeviceState> deviceStateNamed(std::string_view name);

// Running and paused rollouts still have a batch to finish; the others have ended.
bool active(RolloutState state);

}  // namespace tarnvale::rollout
