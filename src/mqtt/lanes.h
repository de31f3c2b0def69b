#pragma once
// Delivery lanes: each received message goes to the lane of its device (a
// hash of the device id in its topic), and each lane's worker hands its
// messages to their handlers one at a time, in arrival order. One device's
// messages therefore keep their order while different devices run in
// parallel; with one lane every message waits for the one before it. Each
// lane holds its own lock per handler. Together the lanes count what they
// hold against an intake budget (see intake_budget.h). A lane that finds
// several messages of one batch-taking filter waiting in a row hands them
// to that filter's batch handler together, up to `batchLimit`. A stop counts
// what it drops instead of logging it: the service names every loss once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "metrics/metrics.h"
#include "mqtt/delivery_queue.h"
#include "mqtt/dispatcher.h"
#include "mqtt/intake_budget.h"

namespace tarnvale::mqtt {

class Lanes {
 public:
  // Handlers' runs are timed, and the stop's deadlines read, on `clock`.
  Lanes(std::size_t count, const std::vector<Subscription>& table, Handler fallback, metrics::Metrics& metrics,
        Clock& clock, IntakeBounds bounds = {}, std::size_t batchLimit = 1);
  // Hands out what is queued, then stops (see drain for a bounded stop).
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Never blocks: called on the client library's network thread.
  void deliver(Message message);

  // Takes no more work and hands out what was received, at most until
  // `deadline`; what is still queued then is dropped (see notHandled). The
  // handlers under way finish.
  void drain(Clock::time_point deadline);

  // Takes no more work and drops what is queued now; the handlers under way
  // go on. Safe beside drain.
  void dropQueued();

  // After drain: waits until every worker has left its handler, at most
  // until `deadline`, then ends the workers. Returns how many workers are
  // still inside a handler: those are left running, and whatever a handler
  // can reach must then outlive the process.
  std::size_t stopWorkers(Clock::time_point deadline);

  // Received messages dropped without being handled: by a stop, or after it.
  std::size_t notHandled() const { return notHandled_.load(std::memory_order_relaxed); }

  // Messages waiting in the lanes, those in their handlers left out.
  std::size_t depth() const;
  // The intake budget is spent: messages or payload bytes, counted until
  // their handlers return, reached a bound.
  bool full(std::size_t heldBefore = 0) const { return budget_.full(heldBefore); }
  // Payload bytes of the messages waiting and of those in their handlers.
  std::size_t heldBytes() const { return budget_.bytes(); }
  std::size_t count() const { return lanes_.size(); }

  // How long the longest-running handler of all lanes has been at its
  // message; zero when every lane is idle. A health sign: a lane stuck in a
  // handler shows here while the others go on.
  std::chrono::steady_clock::duration longestRun() const;

  // The lane of a message's device: its topic's third level; topics with
  // fewer levels go to lane 0.
  static std::size_t laneOf(const Message& message, std::size_t count);

 private:
  struct Lane {
    Lane(const std::vector<Subscription>& table, const Handler& fallback, metrics::Metrics& metrics, Clock& clock);
    DeliveryQueue queue;
    Dispatcher dispatcher;
    // When the message in hand was taken; 0 while idle.
    std::atomic<std::chrono::steady_clock::rep> busySince{0};
    std::jthread worker;  // last: joined before the queue and dispatcher go
  };
  void serve(Lane& lane);
  // The message just popped and what may join it from the lane's queue.
  std::vector<Message> takeBatch(Lane& lane, Message first);
  // Drops what `lane` still queues, gives its budget back and counts it.
  void discard(Lane& lane);
  void reportHeldBytes();

  metrics::Metrics& metrics_;
  Clock& clock_;
  IntakeBudget budget_;
  std::atomic<std::size_t> notHandled_{0};
  const std::size_t batchLimit_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace tarnvale::mqtt
