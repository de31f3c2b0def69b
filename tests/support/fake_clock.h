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
  FakeClock() = default;
  explicit FakeClock(wall_time_point wall) { setWall(wall); }

  time_point now() const override { return time_point(duration(now_.load())); }
  // Moves with now(), from `setWall`'s time (1 January 2026, 00:00 UTC unless set).
  wall_time_point wallNow() const override {
    return wall_time_point(std::chrono::duration_cast<wall_time_point::duration>(
        duration(wallAtStart_.load() + now_.load() - start_.load())));
  }
  void advance(duration d) { now_.fetch_add(d.count()); }
  // From now on wallNow() reads `at`, and moves on as advance() moves now().
  void setWall(wall_time_point at) {
    start_.store(now_.load());
    wallAtStart_.store(std::chrono::duration_cast<duration>(at.time_since_epoch()).count());
  }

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
  std::atomic<duration::rep> start_{now_.load()};
  std::atomic<duration::rep> wallAtStart_{
      std::chrono::duration_cast<duration>(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1).time_since_epoch())
          .count()};
};

}  // namespace tarnvale::testing
