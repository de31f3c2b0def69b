#include "mqtt/dispatcher.h"

#include <exception>
#include <utility>

#include "logging/logger.h"
#include "logging/subject.h"
#include "metrics/metrics.h"
#include "mqtt/batch_run.h"
#include "mqtt/topic_filter.h"
#include "protocol/topic.h"

namespace tarnvale::mqtt {
namespace {

// A handler bug must not take the delivery worker (and the process) down.
template <class Run>
void runGuarded(const Run& run, const Message& message) {
  try {
    run();
  } catch (const std::exception& e) {
    TV_ERROR("handler for {} failed: {}", message.topic, e.what());
  } catch (...) {
    TV_ERROR("handler for {} failed", message.topic);
  }
}

void runGuarded(const Handler& handler, const Message& message) {
  if (handler) runGuarded([&] { handler(message); }, message);
}

}  // namespace

Dispatcher::Dispatcher(const std::vector<Subscription>& table, Handler fallback, metrics::Metrics& metrics)
    : fallback_(std::move(fallback)), metrics_(metrics) {
  routes_.reserve(table.size());
  for (const auto& s : table) routes_.push_back(Route{s.filter, s.handler, s.batch, std::make_unique<std::mutex>()});
}

const Dispatcher::Route* Dispatcher::route(const Message& message) const {
  for (const auto& r : routes_) {
    if (topicMatchesFilter(r.filter, message.topic)) return &r;
  }
  return nullptr;
}

bool Dispatcher::takesBatches(const Route* route) { return route != nullptr && route->batch; }

void Dispatcher::dispatch(std::span<const Message> messages) {
  if (messages.empty()) return;
  if (messages.size() == 1) return dispatch(messages.front());
  // Only Lanes forms batches, from messages of one route that takes them.
  const Route* r = route(messages.front());
  BatchRun run(metrics_, messages);
  std::lock_guard lock(*r->running);
  // A throw leaves the messages after the failing step unanswered, as a
  // throwing handler leaves its own message: the line names the first.
  runGuarded([&] { r->batch(messages, run); }, messages.front());
}

void Dispatcher::dispatch(const Message& message) {
  const metrics::HandlerRun counted(metrics_, message.topic);
  // Every line a handler writes concerns the device the topic names.
  const logging::SubjectScope subject(protocol::getAreaRoleDevIdFromTopic(message.topic).devId, message.topic);
  for (auto& route : routes_) {
    if (!topicMatchesFilter(route.filter, message.topic)) continue;
    std::lock_guard lock(*route.running);
    runGuarded(route.handler, message);
    return;
  }
  runGuarded(fallback_, message);
}

}  // namespace tarnvale::mqtt
