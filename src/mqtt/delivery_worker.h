#pragma once
// One delivery lane: a queue of received messages and the thread that hands
// them to their handlers, one at a time, in the order they arrived.
#include <thread>
#include <vector>

#include "mqtt/delivery_queue.h"
#include "mqtt/dispatcher.h"

namespace tarnvale::mqtt {

class DeliveryWorker {
 public:
  DeliveryWorker(const std::vector<Subscription>& table, Handler fallback);
  // Hands out what is still queued, then stops.
  ~DeliveryWorker();
  DeliveryWorker(const DeliveryWorker&) = delete;
  DeliveryWorker& operator=(const DeliveryWorker&) = delete;

  // Never blocks: called on the client library's network thread.
  void deliver(Message message) { queue_.push(std::move(message)); }
  std::size_t depth() const { return queue_.depth(); }

 private:
  DeliveryQueue queue_;
  Dispatcher dispatcher_;
  std::jthread thread_;  // last: joined before the queue and dispatcher go
};

}  // namespace tarnvale::mqtt
