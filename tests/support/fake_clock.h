#pragma once
// A clock that moves only when a test moves it. Waiters on it look at it
// again every millisecond of real time, so a test that advances it from
// another thread never needs to know who is waiting.
#include <atomic>
#include <chrono>

#include "common/clock.h"

namespace tarnvale::testing {

class FakeClock final : public Clock {
 public:
  time_point now() const override { return time_point(duration(now_.load())); }
  void advance(duration d) { now_.fetch_add(d.count()); }

  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, const std::stop_token& stop,
                 time_point deadline, const std::function<bool()>& ready) override {
    while (!ready() && !stop.stop_requested() && now() < deadline) {
      cv.wait_for(lock, stop, std::chrono::milliseconds(1), ready);
    }
    return ready();
  }

 private:
  // Starts well away from zero, where "never happened" sits.
  std::atomic<duration::rep> now_{std::chrono::duration_cast<duration>(std::chrono::hours(1000)).count()};
};

}  // namespace tarnvale::testing
