#pragma once
// Received messages wait here for the delivery worker, which hands them to
// their handlers one at a time, in arrival order. The client library's
// network thread only appends, so it never waits for a handler.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "mqtt/subscription.h"

namespace tarnvale::mqtt {

class DeliveryQueue {
 public:
  void push(Message message);
  // The oldest message; empty once close() was called and nothing is left.
  std::optional<Message> pop();
  // Wakes every waiting pop; messages already queued are still handed out.
  void close();
  std::size_t depth() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Message> messages_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

}  // namespace tarnvale::mqtt
