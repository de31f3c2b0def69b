/*
 * Paces pushes with two structures under one mutex: a map of the running pushes by name, and a
 * time-ordered set holding the next check of each scheduled one. Starting a push registers it,
 * schedules it and then sends; runDue later resends it or ends it. An acknowledgement only sets a
 * flag, which runDue reads at the next check. Step callbacks run with the mutex released, so they
 * can call the scheduler without deadlock.
 */
#include "handlers/push_scheduler.h"

#include <vector>

namespace tarnvale::handlers {

namespace {

// The device id of "area/role/devId": its last level.
std::string_view devIdOf(std::string_view device) {
  const auto slash = device.rfind('/');
  return slash == std::string_view::npos ? device : device.substr(slash + 1);
}

// Area and role drop out: "a/device/42" and "b/device/42" both pass "42" to pushName, so they
// share a key for the same kind.
std::string keyOf(std::string_view device, std::string_view kind) { return store::pushName(devIdOf(device), kind); }

}  // namespace

struct PushScheduler::State {
  Push push;
  std::string device;  // the topic levels it went to: only their acknowledgement counts
  int sent = 0;        // 0 while it prepares
  Clock::time_point deadline;
  bool acknowledged = false;  // guarded by the scheduler's mu_
};

PushScheduler::PushScheduler(Clock& clock, PushSettings settings) : clock_(clock), settings_(settings) {}

PushScheduler::~PushScheduler() {
  // Joined before mu_ is taken below, because the timer thread may need that mutex to finish its
  // turn.
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
  // The leases go with the pushes: their locks are let go here.
  std::map<Key, std::shared_ptr<State>> ended;
  // Declared after `ended`, so the mutex is released before the pushes and their leases are
  // destroyed.
  std::lock_guard lock(mu_);
  ended.swap(pushes_);
  schedule_.clear();
}

void PushScheduler::startTimer() {
  timer_ = std::jthread([this](const std::stop_token& stop) { runTimer(stop); });
}

bool PushScheduler::start(std::string_view device, std::string_view kind, Push push) {
  auto state = std::make_shared<State>();
  state->push = std::move(push);
  state->device = device;
  {
    std::lock_guard lock(mu_);
    Key key = keyOf(device, kind);
    // Checked and inserted under one lock, so two callers can't both start the same push or pass
    // the cap.
    if (pushes_.contains(key) || pushes_.size() >= settings_.maxRunning) return false;
    pushes_.emplace(key, state);
    scheduleLocked(std::move(key), *state, clock_.now());
  }
  // The push is registered by now, so an acknowledgement arriving during this send is already
  // counted.
  state->push.step(PushStep::Send);
  return true;
}

Result<bool> PushScheduler::start(std::string_view device, std::string_view kind, Push push,
                                  const std::function<MaybeError()>& prepare) {
  auto state = std::make_shared<State>();
  state->push = std::move(push);
  state->device = device;
  const Key key = keyOf(device, kind);
  {
    std::lock_guard lock(mu_);
    if (pushes_.contains(key) || pushes_.size() >= settings_.maxRunning) return {false, std::nullopt};
    pushes_.emplace(key, state);  // not scheduled: the timer leaves it alone
  }
  auto err = prepare();
  {
    std::lock_guard lock(mu_);
    if (err) {
      // Still this call's entry: runDue erases only scheduled pushes, and this one was never
      // scheduled.
      pushes_.erase(key);
      return {false, std::move(err)};
    }
    scheduleLocked(key, *state, clock_.now());
  }
  state->push.step(PushStep::Send);
  return {true, std::nullopt};
}

void PushScheduler::scheduleLocked(Key key, State& state, Clock::time_point now) {
  state.sent = 1;
  state.deadline = now + settings_.deadline;
  // A later or equal time needs no wake-up, since the timer reads the schedule afresh before each
  // wait.
  const bool earliest = schedule_.empty() || now + settings_.pause < schedule_.begin()->first;
  schedule_.emplace(now + settings_.pause, std::move(key));
  if (earliest) {
    rescheduled_ = true;
    changed_.notify_all();
  }
}

bool PushScheduler::acknowledge(std::string_view device, std::string_view kind) {
  std::lock_guard lock(mu_);
  auto it = pushes_.find(keyOf(device, kind));
  // Nothing was sent yet while a push prepares: an acknowledgement then is of an earlier file.
  if (it == pushes_.end() || it->second->device != device || it->second->sent == 0) return false;
  it->second->acknowledged = true;
  return true;
}

bool PushScheduler::running(std::string_view device, std::string_view kind) const {
  std::lock_guard lock(mu_);
  return pushes_.contains(keyOf(device, kind));
}

std::size_t PushScheduler::running() const {
  std::lock_guard lock(mu_);
  return pushes_.size();
}

bool PushScheduler::full() const {
  std::lock_guard lock(mu_);
  return pushes_.size() >= settings_.maxRunning;
}

bool PushScheduler::droppedWhileFull() {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  // Drops within the second leave fullNoted_ alone, so steady drops still give true about once a
  // second.
  if (fullNoted_ && now - *fullNoted_ < std::chrono::seconds(1)) return false;
  fullNoted_ = now;
  return true;
}

void PushScheduler::runDue() {
  struct Step {
    std::shared_ptr<State> push;
    PushStep step = PushStep::Send;
  };
  std::vector<Step> steps;
  const auto now = clock_.now();
  {
    std::lock_guard lock(mu_);
    while (!schedule_.empty() && schedule_.begin()->first <= now) {
      auto due = schedule_.extract(schedule_.begin());
      auto it = pushes_.find(due.value().second);
      // Safe to dereference unchecked: a push leaves pushes_ only before it is scheduled or after
      // its entry is extracted.
      Step step{it->second};
      State& s = *step.push;
      // Tested first, so an acknowledgement wins even at the deadline or after the last attempt.
      // With the default settings and none, sends fall at 0, 1 and 2 s and GivenUp at 3 s; the 20
      // s deadline decides only when checks run late.
      if (s.acknowledged) {
        step.step = PushStep::Acknowledged;
      } else if (now >= s.deadline) {
        step.step = PushStep::TimedOut;
      } else if (s.sent >= settings_.attempts) {
        step.step = PushStep::GivenUp;
      } else {
        ++s.sent;
        // Counted from now, not from the missed time, so a late turn doesn't send several attempts
        // in a burst.
        due.value().first = now + settings_.pause;
        schedule_.insert(std::move(due));
      }
      // The name is free from here on, while `step` still holds the push and its lease.
      if (step.step != PushStep::Send) pushes_.erase(it);
      steps.push_back(std::move(step));
    }
  }
  // Steps run out of the lock; an ended push's lease is let go once its
  // last step is done.
  for (auto& step : steps) step.push->push.step(step.step);
}

void PushScheduler::runTimer(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // With nothing scheduled, a start wakes the timer.
      const auto next = schedule_.empty() ? clock_.now() + std::chrono::hours(1) : schedule_.begin()->first;
      // Cleared under the same lock that read `next`, so a start before this point is already in
      // `next` and a later one ends the wait.
      rescheduled_ = false;
      clock_.waitUntil(lock, changed_, stop, next, [this] { return rescheduled_; });
    }
    if (stop.stop_requested()) return;
    runDue();
  }
}

}  // namespace tarnvale::handlers
