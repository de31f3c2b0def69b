/*
 * Spreads messages over lanes by device, runs one worker per lane and keeps the shared budget in
 * step. deliver charges a message to the budget and queues it; serve pops it, may join more of the
 * same route to it, dispatches them and gives their bytes back. What a stop drops goes through
 * discard, which returns its share of the budget and adds it to notHandled. Queues are closed
 * before any join, because a worker leaves its loop only when its queue is closed and empty.
 */
#include "mqtt/lanes.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "metrics/metrics.h"

namespace tarnvale::mqtt {

Lanes::Lane::Lane(const std::vector<Subscription>& table, const Handler& fallback, metrics::Metrics& metrics,
                  Clock& clock)
    : queue(clock), dispatcher(table, fallback, metrics) {}

std::vector<Message> Lanes::takeBatch(Lane& lane, Message first) {
  std::vector<Message> taken;
  taken.push_back(std::move(first));
  const auto* route = lane.dispatcher.route(taken.front());
  if (batchLimit_ > 1 && Dispatcher::takesBatches(route)) {
    // Routes are compared by address, one per topic kind. With A, A, B, A waiting and A taking
    // batches, the first two A go together; the last stays behind B, so arrival order holds.
    lane.queue.takeMore(taken, batchLimit_, [&](const Message& m) { return lane.dispatcher.route(m) == route; });
  }
  return taken;
}

void Lanes::serve(Lane& lane) {
  while (auto message = lane.queue.pop()) {
    // Taken once for the whole batch, so longestRun measures the batch and not its single
    // messages.
    lane.busySince.store(clock_.now().time_since_epoch().count(), std::memory_order_relaxed);
    const auto taken = takeBatch(lane, std::move(*message));
    lane.dispatcher.dispatch(taken);
    lane.busySince.store(0, std::memory_order_relaxed);
    // The payloads count until here: a handler stuck on a large message
    // keeps its bytes in the budget.
    std::size_t bytes = 0;
    for (const auto& m : taken) bytes += m.payload.size();
    budget_.release(bytes, taken.size());
    reportHeldBytes();
    metrics_.setQueueDepth(metrics::Queue::Delivery, static_cast<std::int64_t>(depth()));
  }
}

Lanes::Lanes(std::size_t count, const std::vector<Subscription>& table, Handler fallback, metrics::Metrics& metrics,
             Clock& clock, IntakeBounds bounds, std::size_t batchLimit)
    : metrics_(metrics), clock_(clock), budget_(bounds), batchLimit_(batchLimit) {
  lanes_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) lanes_.push_back(std::make_unique<Lane>(table, fallback, metrics, clock));
  // Workers start once every lane exists: each one reads the others' depth.
  for (auto& lane : lanes_) lane->worker = std::jthread([this, l = lane.get()] { serve(*l); });
}

Lanes::~Lanes() {
  for (auto& lane : lanes_) lane->queue.close();
  for (auto& lane : lanes_) {
    // stopWorkers may have joined this worker already, and joining a thread twice throws.
    if (lane->worker.joinable()) lane->worker.join();
  }
  // What arrived after a bounded drain had ended.
  for (auto& lane : lanes_) discard(*lane);
}

std::size_t Lanes::laneOf(const Message& message, std::size_t count) {
  if (count <= 1 || !message.parts.hasIdentity) return 0;
  // The same device id gives the same lane as long as count is unchanged, which keeps one device's
  // messages in order.
  return std::hash<std::string_view>{}(message.from().devId()) % count;
}

void Lanes::deliver(Message message) {
  const std::size_t lane = laneOf(message, lanes_.size());
  // Charged before the push: once queued, the message may be handled and released at once, and a
  // release ahead of its take would wrap the counters.
  budget_.take(message.payload.size());
  reportHeldBytes();
  lanes_[lane]->queue.push(std::move(message));
}

void Lanes::discard(Lane& lane) {
  const auto dropped = lane.queue.discard();
  if (dropped.messages == 0) return;
  budget_.release(dropped.bytes, dropped.messages);
  reportHeldBytes();
  notHandled_.fetch_add(dropped.messages, std::memory_order_relaxed);
}

void Lanes::reportHeldBytes() { metrics_.setHeldBytes(metrics::HeldBytes::Delivery, budget_.bytes()); }

std::chrono::steady_clock::duration Lanes::longestRun() const {
  // Read before the lanes, so a run that starts during the loop can give a negative difference;
  // the maximum with zero discards it.
  const auto now = clock_.now().time_since_epoch().count();
  std::chrono::steady_clock::rep longest = 0;
  for (const auto& lane : lanes_) {
    const auto since = lane->busySince.load(std::memory_order_relaxed);
    if (since != 0) longest = std::max(longest, now - since);
  }
  return std::chrono::steady_clock::duration(longest);
}

void Lanes::drain(Clock::time_point deadline) {
  for (auto& lane : lanes_) lane->queue.close();
  for (auto& lane : lanes_) {
    // The deadline is shared by all lanes, not granted to each. A late lane loses its queue, while
    // the message in its handler stays charged until serve releases it.
    if (!lane->queue.waitUntilIdle(deadline)) discard(*lane);
  }
}

void Lanes::dropQueued() {
  for (auto& lane : lanes_) {
    lane->queue.close();
    discard(*lane);
  }
}

std::size_t Lanes::stopWorkers(Clock::time_point deadline) {
  for (auto& lane : lanes_) lane->queue.close();
  std::size_t inside = 0;
  for (auto& lane : lanes_) {
    // Whatever a late lane still queues goes: its worker is left only
    // inside the handler under way.
    if (!lane->queue.waitUntilIdle(deadline)) {
      discard(*lane);
      ++inside;
    }
  }
  // No worker is joined if even one is late, because the join would block on its handler past the
  // deadline. With four lanes and one stuck, this returns 1.
  if (inside > 0) return inside;
  // Every queue is closed and drained or discarded: each worker returns.
  for (auto& lane : lanes_) {
    if (lane->worker.joinable()) lane->worker.join();
  }
  return 0;
}

std::size_t Lanes::depth() const {
  std::size_t total = 0;
  // Each queue is locked in turn, so the sum is a close figure rather than a snapshot while
  // messages move.
  for (const auto& lane : lanes_) total += lane->queue.depth();
  return total;
}

}  // namespace tarnvale::mqtt
