#include "common/clock.h"

namespace tarnvale {

bool Clock::sleepUntil(time_point deadline, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any never;
  std::unique_lock lock(mu);
  waitUntil(lock, never, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                            const std::stop_token& stop, time_point deadline, const std::function<bool()>& ready) {
  return cv.wait_until(lock, stop, deadline, ready);
}

}  // namespace tarnvale
