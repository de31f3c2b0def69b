/*
 * Passes messages from pushing threads to a worker through a deque, under one mutex and one
 * condition variable. Each pop also reports the previous message as finished, so the worker must
 * come back to pop before waitUntilIdle can see it idle. Closing ends the waiting, not the intake:
 * push still appends afterwards, and pop returns empty only once the deque is.
 */
#include "mqtt/delivery_queue.h"

#include <utility>

namespace tarnvale::mqtt {

void DeliveryQueue::push(Message message) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  changed_.notify_all();
}

std::optional<Message> DeliveryQueue::pop() {
  std::unique_lock lock(mu_);
  busy_ = false;
  // waitUntilIdle waits on the same condition variable and must look again now that busy_ is
  // clear.
  changed_.notify_all();
  changed_.wait(lock, [this] { return closed_ || !messages_.empty(); });
  if (messages_.empty()) return std::nullopt;
  Message next = std::move(messages_.front());
  messages_.pop_front();
  busy_ = true;
  return next;
}

void DeliveryQueue::takeMore(std::vector<Message>& taken, std::size_t limit,
                             const std::function<bool(const Message&)>& fits) {
  // The limit includes what taken already holds: with one message in it and a limit of 4, at most
  // 3 move. The lock is held while fits runs, so fits must not call back into this queue.
  std::lock_guard lock(mu_);
  while (taken.size() < limit && !messages_.empty() && fits(messages_.front())) {
    taken.push_back(std::move(messages_.front()));
    messages_.pop_front();
  }
}

void DeliveryQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool DeliveryQueue::waitUntilIdle(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return clock_.waitUntil(lock, changed_, {}, deadline, [this] { return messages_.empty() && !busy_; });
}

DeliveryQueue::Discarded DeliveryQueue::discard() {
  std::lock_guard lock(mu_);
  Discarded dropped{messages_.size(), 0};
  for (const auto& m : messages_) dropped.bytes += m.payload.size();
  messages_.clear();
  return dropped;
}

std::size_t DeliveryQueue::depth() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

}  // namespace tarnvale::mqtt
