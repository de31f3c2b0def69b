#pragma once
// The clock every timer reads. Start-up hands the system clock down; tests
// hand a fake one, so that pacing, back-off and give-up run on fake time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tarnvale {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using rep = duration::rep;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;

  // Waits on `cv` (its mutex held in `lock`) until `ready()` holds, this
  // clock reaches `deadline`, or `stop` is requested. Returns ready().
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         const std::stop_token& stop, time_point deadline, const std::function<bool()>& ready) = 0;

  // Waits until `deadline` or a stop request; false when stopped first.
  bool sleepUntil(time_point deadline, const std::stop_token& stop);
};

// The steady clock of the machine.
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, const std::stop_token& stop,
                 time_point deadline, const std::function<bool()>& ready) override;
};

}  // namespace tarnvale
