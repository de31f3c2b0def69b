/*
 * Provides a one-way cancellation flag and a counter of outstanding work, both waited on through a
 * condition variable.
 */
#include "common/run_context.h"

namespace tarnvale {

void RunContext::cancel() {
  {
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool RunContext::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool RunContext::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return cancelled_; });
}

void WaitGroup::add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::done() {
  {
    std::lock_guard lock(mu_);
    --count_;
  }
  cv_.notify_all();
}

void WaitGroup::wait() const {
  std::unique_lock lock(mu_);
  // Returns at once while the count is zero, so call add() before wait().
  cv_.wait(lock, [this] { return count_ <= 0; });
}

}  // namespace tarnvale
