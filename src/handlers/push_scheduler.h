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
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/error.h"
#include "store/push_locks.h"

namespace tarnvale::handlers {

// The pacing of a push, and how many may run at once.
struct PushSettings {
  int attempts = 3;
  Clock::duration pause = std::chrono::seconds(1);
  Clock::duration deadline = std::chrono::seconds(20);
  std::size_t maxRunning = 1000;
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

  // `device` is the topic levels a device's messages come on,
  // "area/role/devId". A push is named by the device id and the kind alone:
  // one device runs one push of a kind, whatever area or role level its
  // reports name.

  // Starts the push of `kind` to `device` and sends its first attempt at
  // once, unless one of that kind to that device id is running already, or
  // maxRunning pushes run: then false, and nothing is sent.
  bool start(std::string_view device, std::string_view kind, Push push);
  // The same, but first runs `prepare` on the caller's thread with the push
  // already counted as running: running() holds for it, no other push of
  // that kind to the device starts, and nothing is sent or acknowledged
  // until `prepare` returns. Its error ends the push unsent and is returned.
  Result<bool> start(std::string_view device, std::string_view kind, Push push,
                     const std::function<MaybeError()>& prepare);
  // An acknowledgement from `device` for `kind` counts for the push of that
  // kind that went to exactly those topic levels; false when none is
  // running. It is looked at when the pause after the latest send ends.
  bool acknowledge(std::string_view device, std::string_view kind);
  // Whether a push of `kind` to the device id of `device` runs, under
  // whatever area or role level.
  bool running(std::string_view device, std::string_view kind) const;
  std::size_t running() const;
  // Whether maxRunning pushes run, so that no other may start.
  bool full() const;
  // A report dropped because the pushes are full: true for the first of
  // each second, the one worth a log line.
  bool droppedWhileFull();

  // Moves on every push whose pause has ended by the clock's now.
  void runDue();

 private:
  struct State;
  using Key = std::string;
  using Due = std::pair<Clock::time_point, Key>;

  // Sends from now on: the first attempt is counted, the deadline and the
  // first check set. mu_ must be held.
  void scheduleLocked(Key key, State& state, Clock::time_point now);
  void runTimer(const std::stop_token& stop);

  Clock& clock_;
  const PushSettings settings_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<Key, std::shared_ptr<State>> pushes_;  // guarded by mu_
  std::set<Due> schedule_;                        // one entry per push: its next step; guarded by mu_
  bool rescheduled_ = false;                      // an earlier step was added; guarded by mu_
  std::optional<Clock::time_point> fullNoted_;    // when a drop at the cap was last logged; guarded by mu_
  std::jthread timer_;                            // last: stopped first
};

}  // namespace tarnvale::handlers
