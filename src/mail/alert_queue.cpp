#include "mail/alert_queue.h"

#include <utility>

#include "logging/logger.h"
#include "mail/alert.h"
#include "mail/alert_text.h"
#include "metrics/metrics.h"

namespace tarnvale::mail {
namespace {

constexpr auto kDrainLimit = std::chrono::seconds(10);

// The subject an alert's mail would carry, for lines about the alert itself.
std::string subjectOf(const Alert& alert) {
  if (!isValidSubjectFormat(alert.subjectFormat)) return alert.subjectFormat;
  return alertSubject(alert.subjectFormat, alert.topic);
}

}  // namespace

AlertQueue::AlertQueue(std::unique_ptr<Sender> sender, metrics::Metrics& metrics, Clock& clock, Clock::duration quiet,
                       std::size_t capacity)
    : sender_(std::move(sender)), metrics_(metrics), clock_(clock), capacity_(capacity), windows_(quiet) {}

AlertQueue::~AlertQueue() { drain(clock_.now() + kDrainLimit); }

void AlertQueue::start() {
  if (worker_.joinable()) return;
  worker_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

void AlertQueue::post(Alert alert, Origin origin) {
  // What waits here and in the windows is bounded per alert.
  alert.body = cutBody(std::move(alert.body));
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      // A repeat is counted even when the queue is full; a first alert that
      // finds it full is dropped, and its window still counts the repeats.
      if (!windows_.admit(alert, origin, clock_.now())) {
        metrics_.alertSuppressed();
        return;
      }
      // The window may end before the worker's current wait does, and a
      // first alert dropped below queues nothing that would wake it.
      ++windowChanges_;
      changed_.notify_all();
    }
    if (!closed_ && pending_.size() < capacity_) {
      pending_.push_back({std::move(alert), origin, clock_.wallNow()});
      metrics_.alertMailed();
      metrics_.mailQueued();
      metrics_.setQueueDepth(metrics::Queue::Mail, static_cast<std::int64_t>(pending_.size()));
      changed_.notify_all();
      return;
    }
    stopping = closed_;
    if (stopping) ++notSent_;
  }
  metrics_.alertDropped();
  if (stopping) {
    TV_ERROR("alert not sent, the service is stopping: {}", subjectOf(alert));
  } else {
    TV_ERROR("alert dropped, the mail queue is full: {}", subjectOf(alert));
  }
}

void AlertQueue::queueSummaries(std::vector<Summary> due) {
  // A summary takes the place its group held: it is queued even when the
  // queue is full, so that no count is lost, and the queue still stays
  // bounded by its capacity and the open windows.
  for (auto& s : due) {
    pending_.push_back({std::move(s.alert), s.origin, clock_.wallNow(), s.suppressed});
    metrics_.mailQueued();
  }
  if (!due.empty()) metrics_.setQueueDepth(metrics::Queue::Mail, static_cast<std::int64_t>(pending_.size()));
}

void AlertQueue::setQuiet(Clock::duration quiet) {
  std::lock_guard lock(mu_);
  windows_.setQuiet(quiet);
  ++windowChanges_;
  changed_.notify_all();
}

void AlertQueue::run(const std::stop_token& stop) {
  while (true) {
    Pending next;
    {
      std::unique_lock lock(mu_);
      sending_ = false;
      changed_.notify_all();
      while (true) {
        queueSummaries(windows_.expire(clock_.now()));
        if (!pending_.empty()) break;
        if (stop.stop_requested()) return;
        // Without an open window the worker still looks again now and then:
        // no deadline far in the future reaches the wait.
        const auto end = windows_.nextEnd().value_or(clock_.now() + std::chrono::hours(1));
        const auto seen = windowChanges_;
        clock_.waitUntil(lock, changed_, stop, end,
                         [this, seen] { return !pending_.empty() || windowChanges_ != seen; });
      }
      next = std::move(pending_.front());
      pending_.pop_front();
      metrics_.setQueueDepth(metrics::Queue::Mail, static_cast<std::int64_t>(pending_.size()));
      sending_ = true;
    }
    // A mail the drain's deadline cut off is one the stop did not send.
    if (!send(next, stop) && stop.stop_requested()) {
      std::lock_guard lock(mu_);
      ++notSent_;
    }
  }
}

bool AlertQueue::send(const Pending& pending, const std::stop_token& stop) const {
  const Alert& a = pending.alert;
  const MaybeError err =
      sendMail(*sender_, a.topic, a.cmd, a.subjectFormat, a.body, pending.raisedAt, stop, pending.suppressed);
  if (!err) {
    metrics_.mailSent();
    return true;
  }
  metrics_.mailFailed();
  logging::logAs(pending.origin, logging::Level::Error, err->text());
  return false;
}

void AlertQueue::drain(Clock::time_point deadline) {
  std::deque<Pending> abandoned;
  {
    std::unique_lock lock(mu_);
    // The counts still open go out with the rest, within the same limit.
    if (!closed_) queueSummaries(windows_.flush());
    closed_ = true;
    changed_.notify_all();
    // Without a worker nothing would be sent: what is queued is abandoned.
    if (worker_.joinable()) {
      clock_.waitUntil(lock, changed_, {}, deadline, [this] { return pending_.empty() && !sending_; });
    }
    abandoned.swap(pending_);
    notSent_ += abandoned.size();
  }
  worker_.request_stop();  // also aborts a mail under way
  if (worker_.joinable()) worker_.join();
  for (const auto& p : abandoned) TV_ERROR("alert not sent, the service is stopping: {}", subjectOf(p.alert));
}

std::size_t AlertQueue::notSent() const {
  std::lock_guard lock(mu_);
  return notSent_;
}

std::size_t AlertQueue::depth() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace tarnvale::mail
