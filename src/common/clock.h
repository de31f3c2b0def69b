#pragma once
// The time source: the one place the machine's clocks are read. Start-up
// hands it down to everything that reads time; tests hand a fake one, so
// that pacing, back-off, give-up and the wall-clock stamps of rows, records
// and mails all run on fake time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace tarnvale {

class Clock {
 public:
  // Monotonic time: deadlines, pauses, durations.
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using rep = duration::rep;
  // Wall-clock time: what is stamped on rows, records, mails and log lines.
  using wall_time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() const = 0;
  virtual wall_time_point wallNow() const = 0;

  // Waits on `cv` (its mutex held in `lock`) until `ready()` holds, this
  // clock reaches `deadline`, or `stop` is requested. Returns ready().
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         const std::stop_token& stop, time_point deadline, const std::function<bool()>& ready) = 0;

  // Waits until `deadline` or a stop request; false when stopped first.
  bool sleepUntil(time_point deadline, const std::stop_token& stop);
};

// The clocks of the machine.
class SystemClock : public Clock {
 public:
  time_point now() const override;
  wall_time_point wallNow() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, const std::stop_token& stop,
                 time_point deadline, const std::function<bool()>& ready) override;
};

// The machine's clocks, for what runs before start-up hands one down (the
// process log's first lines) and for the command-line tools.
Clock& systemClock();

}  // namespace tarnvale
