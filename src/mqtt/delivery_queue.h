#pragma once
// Received messages wait here for their lane's worker. The client library's
// network thread only appends, so it never waits for a handler.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "mqtt/subscription.h"

namespace tarnvale::mqtt {

class DeliveryQueue {
 public:
  // Deadlines are on `clock`.
  explicit DeliveryQueue(Clock& clock) : clock_(clock) {}

  void push(Message message);
  // The oldest message; empty once close() was called and nothing is left.
  // Marks the previous message as done.
  std::optional<Message> pop();
  // After pop: moves the messages now at the front that `fits` accepts
  // into `taken`, stopping at the first it refuses or once `taken` holds
  // `limit`. Never waits: a batch forms only from what is already here.
  void takeMore(std::vector<Message>& taken, std::size_t limit, const std::function<bool(const Message&)>& fits);
  // Wakes every waiting pop; messages already queued are still handed out.
  void close();
  // After close(): waits until the last message was handed out and done, at
  // most until `deadline`; true when the worker is idle.
  bool waitUntilIdle(Clock::time_point deadline);
  // What discard dropped: messages and their payload bytes.
  struct Discarded {
    std::size_t messages = 0;
    std::size_t bytes = 0;
  };
  // Drops what is still queued.
  Discarded discard();
  std::size_t depth() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Message> messages_;  // guarded by mu_
  bool busy_ = false;             // guarded by mu_: a popped message is being handled
  bool closed_ = false;           // guarded by mu_
};

}  // namespace tarnvale::mqtt
