#pragma once
// Every running policy file push, on one timer thread: for each device and
// file kind its attempts, next send, deadline and database lease. A push
// sends the stored file, waits a pause, and ends on the device's
// acknowledgement, at its deadline, or after its last unacknowledged attempt
// with an alert. However many pushes run, they cost no thread of their own.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "store/push_locks.h"

namespace tarnvale::handlers {

// The pacing of a push.
struct PushSettings {
  int attempts = 3;
  Clock::duration pause = std::chrono::seconds(1);
  Clock::duration deadline = std::chrono::seconds(20);
};

// What a push does at one of its steps.
enum class PushStep {
  Send,          // an attempt: send the file
  Acknowledged,  // the device acknowledged it: the push ends
  TimedOut,      // the deadline passed: the push ends
  GivenUp,       // the last attempt went unacknowledged: the push ends
};

class PushScheduler {
 public:
  // One push: what it does at each step (called on the scheduler's timer,
  // the first send on the caller's thread), and the lock it holds for its
  // whole life.
  struct Push {
    std::function<void(PushStep)> step;
    std::unique_ptr<store::PushLease> lease;
  };

  PushScheduler(Clock& clock, PushSettings settings);
  // Stops the timer thread; pushes under way end without another send or an
  // alert, and their locks are let go.
  ~PushScheduler();
  PushScheduler(const PushScheduler&) = delete;
  PushScheduler& operator=(const PushScheduler&) = delete;

  // Runs the pushes on a timer thread of their own. Without it, runDue moves
  // them on (tests on a fake clock).
  void startTimer();

  // Starts the push of `kind` to `device` and sends its first attempt at
  // once, unless one is running already: then false, and nothing is sent.
  bool start(const std::string& device, std::string_view kind, Push push);
  // An acknowledgement from `device` for `kind` counts for the push of that
  // kind to that device only; false when none is running. It is looked at
  // when the pause after the latest send ends.
  bool acknowledge(const std::string& device, std::string_view kind);
  bool running(const std::string& device, std::string_view kind) const;
  std::size_t running() const;

  // Moves on every push whose pause has ended by the clock's now.
  void runDue();

 private:
  struct State;
  using Key = std::string;
  using Due = std::pair<Clock::time_point, Key>;

  void runTimer(const std::stop_token& stop);

  Clock& clock_;
  const PushSettings settings_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<Key, std::shared_ptr<State>> pushes_;  // guarded by mu_
  std::set<Due> schedule_;                        // one entry per push: its next step; guarded by mu_
  bool rescheduled_ = false;                      // an earlier step was added; guarded by mu_
  std::jthread timer_;                            // last: stopped first
};

}  // namespace tarnvale::handlers
