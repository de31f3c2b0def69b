/*
 * Translates rollout and device states to their database names and back. One table per enum serves
 * both directions through two templates that scan it, so the written and the read spelling cannot
 * drift apart. A state without an entry would be written as "unknown", which no lookup turns back
 * into a state.
 */
#include "rollout/rollout_state.h"

#include <array>
#include <utility>

namespace tarnvale::rollout {
namespace {

constexpr std::array<std::pair<RolloutState, std::string_view>, 5> kRolloutNames{{
    {RolloutState::Running, "running"},
    {RolloutState::Paused, "paused"},
    {RolloutState::Stopped, "stopped"},
    {RolloutState::Aborted, "aborted"},
    {RolloutState::Done, "done"},
}};

constexpr std::array<std::pair<DeviceState, std::string_view>, 4> kDeviceNames{{
    {DeviceState::Pending, "pending"},
    {DeviceState::Pushing, "pushing"},
    {DeviceState::Acknowledged, "acknowledged"},
    {DeviceState::Failed, "failed"},
}};

template <class State, std::size_t N>
std::string_view nameIn(const std::array<std::pair<State, std::string_view>, N>& names, State state) {
  for (const auto& [s, name] : names) {
    if (s == state) return name;
  }
  return "unknown";
}

template <class State, std::size_t N>
std::optional<State> stateIn(const std::array<std::pair<State, std::string_view>, N>& names, std::string_view name) {
  for (const auto& [s, n] : names) {
    if (n == name) return s;
  }
  // An unlisted name gives nullopt, not a default, so the caller has to decide. The match is
  // exact: "Running" is not "running".
  return std::nullopt;
}

}  // namespace

std::string_view stateName(RolloutState state) { return nameIn(kRolloutNames, state); }
std::string_view stateName(DeviceState state) { return nameIn(kDeviceNames, state); }
std::optional<RolloutState> rolloutStateNamed(std::string_view name) { return stateIn(kRolloutNames, name); }
std::optional<DeviceState> deviceStateNamed(std::string_view name) { return stateIn(kDeviceNames, name); }

bool active(RolloutState state) { return state == RolloutState::Running || state == RolloutState::Paused; }

}  // namespace tarnvale::rollout
