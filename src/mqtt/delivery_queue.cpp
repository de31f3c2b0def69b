#include "mqtt/delivery_queue.h"

#include <utility>

namespace tarnvale::mqtt {

void DeliveryQueue::push(Message message) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  changed_.notify_one();
}

std::optional<Message> DeliveryQueue::pop() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return closed_ || !messages_.empty(); });
  if (messages_.empty()) return std::nullopt;
  Message next = std::move(messages_.front());
  messages_.pop_front();
  return next;
}

void DeliveryQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t DeliveryQueue::depth() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

}  // namespace tarnvale::mqtt
