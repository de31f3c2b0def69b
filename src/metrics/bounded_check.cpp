/*
 * Callers and one worker thread meet over mu_ and changed_: check() raises requested_ and waits,
 * while serve() runs the check and publishes last_. finished_ only grows, so a caller can tell
 * that a run ended since it arrived. Both sides log through logDetail().
 */
#include "metrics/bounded_check.h"

#include <fmt/format.h>

#include <utility>

#include "logging/logger.h"

namespace tarnvale::metrics {

BoundedHealthCheck::BoundedHealthCheck(HealthCheck check, std::chrono::milliseconds bound, Clock& clock)
    : check_(std::move(check)),
      bound_(bound),
      clock_(clock),
      worker_([this](const std::stop_token& stop) { serve(stop); }) {}

Health BoundedHealthCheck::check() {
  std::unique_lock lock(mu_);
  // A run already asked for or under way is joined, so waiting callers add no further runs.
  if (!running_ && !requested_) {
    requested_ = true;
    changed_.notify_all();
  }
  const std::uint64_t seen = finished_;
  if (!clock_.waitUntil(lock, changed_, {}, clock_.now() + bound_, [&] { return finished_ > seen; })) {
    const std::string detail = fmt::format("healthz: the health check has not answered within {} ms", bound_.count());
    logDetail(detail);
    return {false, "health check timed out", detail};
  }
  return last_;
}

void BoundedHealthCheck::serve(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (changed_.wait(lock, stop, [&] { return requested_; })) {
    requested_ = false;
    running_ = true;
    // With the lock released while the check runs, check() can take mu_ again and time out.
    lock.unlock();
    Health answer = check_ ? check_() : Health{};
    lock.lock();
    running_ = false;
    if (!answer.ok && !answer.detail.empty()) logDetail(answer.detail);
    // After a recovery the same failure is logged anew.
    if (answer.ok) logged_.clear();
    last_ = std::move(answer);
    ++finished_;
    changed_.notify_all();
  }
}

void BoundedHealthCheck::logDetail(const std::string& detail) {
  // A probe every few seconds would repeat the same line: once per change.
  if (detail == logged_) return;
  logged_ = detail;
  TV_WARN("{}", detail);
}

}  // namespace tarnvale::metrics
