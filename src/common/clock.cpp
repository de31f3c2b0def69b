/*
 * Implements the machine's clocks, and a plain sleep built on the virtual wait so that a fake
 * clock controls it too.
 */
#include "common/clock.h"

namespace tarnvale {

bool Clock::sleepUntil(time_point deadline, const std::stop_token& stop) {
  std::mutex mu;
  // Nothing notifies this variable and the predicate stays false, so only the deadline or a stop
  // request ends the wait.
  std::condition_variable_any never;
  std::unique_lock lock(mu);
  waitUntil(lock, never, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

Clock::wall_time_point SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            const std::stop_token& stop, time_point deadline, const std::function<bool()>& ready) {
  return cv.wait_until(lock, stop, deadline, ready);
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tarnvale
