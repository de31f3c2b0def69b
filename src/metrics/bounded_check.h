#pragma once
// A health check that a request waits for a bounded time. The check runs on a
// thread of its own, one run at a time; requests that come while it runs wait
// for that run. A run still going when the bound passes answers unhealthy, so
// a stuck database never holds a request (or a scrape behind it); the next
// request after the run ends starts a new one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/clock.h"
#include "metrics/health.h"

namespace tarnvale::metrics {

class BoundedHealthCheck {
 public:
  // The thread starts here and inherits the caller's signal mask. The bound
  // runs on `clock`.
  BoundedHealthCheck(HealthCheck check, std::chrono::milliseconds bound, Clock& clock);
  // Waits for a run under way to end.
  ~BoundedHealthCheck() = default;
  BoundedHealthCheck(const BoundedHealthCheck&) = delete;
  BoundedHealthCheck& operator=(const BoundedHealthCheck&) = delete;

  // The answer of a run that ended after this call began, or unhealthy when
  // none did within the bound. A new detail is logged once, as a warning.
  Health check();

 private:
  void serve(const std::stop_token& stop);
  void logDetail(const std::string& detail);  // with mu_ held

  const HealthCheck check_;
  const std::chrono::milliseconds bound_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  bool requested_ = false;      // guarded by mu_: a run is asked for
  bool running_ = false;        // guarded by mu_
  std::uint64_t finished_ = 0;  // guarded by mu_: runs ended
  Health last_;                 // guarded by mu_: the last run's answer
  std::string logged_;          // guarded by mu_: the detail last logged
  std::jthread worker_;         // declared last: stopped first
};

}  // namespace tarnvale::metrics
