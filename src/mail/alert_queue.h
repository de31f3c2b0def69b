#pragma once
// The mail worker: alerts wait in a bounded queue and go out one at a time,
// with the same log lines a sender writes when called directly. With a quiet
// period, repeats of an alert are counted in its window instead (see
// alert_windows.h) and their count is mailed when the window ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "mail/alert_windows.h"
#include "mail/alerts.h"
#include "mail/sender.h"
#include "metrics/metrics.h"

namespace tarnvale::mail {

class AlertQueue final : public Alerts {
 public:
  static constexpr std::size_t kDefaultCapacity = 1000;

  // `clock` times the alert windows and stamps the mails; `quiet` 0: every
  // alert is mailed. Alerts wait until start().
  AlertQueue(std::unique_ptr<Sender> sender, metrics::Metrics& metrics, Clock& clock, Clock::duration quiet = {},
             std::size_t capacity = kDefaultCapacity);
  // Sends what is queued for at most `drainLimit` (see drain), then stops.
  ~AlertQueue() override;

  // Starts the worker that mails what is queued.
  void start();
  AlertQueue(const AlertQueue&) = delete;
  AlertQueue& operator=(const AlertQueue&) = delete;

  // Queues the counts of the open windows, then waits until every queued
  // alert was sent (or failed), at most until `deadline`; then abandons the
  // rest, the mail under way included, with an error line each. New alerts
  // are refused from then on, with an error line each.
  void drain(Clock::time_point deadline);

  // Alerts a drain left without their mail: abandoned at its deadline, cut
  // off under way, or refused after it.
  std::size_t notSent() const;

  // A new quiet period, for the open windows too (a reload).
  void setQuiet(Clock::duration quiet);

  std::size_t depth() const;

 private:
  struct Pending {
    Alert alert;
    Origin origin;
    Clock::wall_time_point raisedAt;
    std::uint64_t suppressed = 0;  // > 0: a window's summary
  };

  void post(Alert alert, Origin origin) override;
  void run(const std::stop_token& stop);
  // False when the mail was not sent.
  bool send(const Pending& pending, const std::stop_token& stop) const;
  // Queues windows' summaries, beyond the capacity; mu_ held.
  void queueSummaries(std::vector<Summary> due);

  const std::unique_ptr<Sender> sender_;
  metrics::Metrics& metrics_;
  Clock& clock_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Pending> pending_;      // guarded by mu_
  AlertWindows windows_;             // guarded by mu_
  std::uint64_t windowChanges_ = 0;  // guarded by mu_: a window opened or the period changed
  bool sending_ = false;             // guarded by mu_: the worker holds an alert
  bool closed_ = false;              // guarded by mu_
  std::size_t notSent_ = 0;          // guarded by mu_: see notSent()
  std::jthread worker_;              // last: stopped and joined first
};

}  // namespace tarnvale::mail
