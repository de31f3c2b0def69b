#include "mqtt/dispatcher.h"

#include <exception>
#include <utility>

#include "logging/logger.h"
#include "logging/subject.h"
#include "metrics/metrics.h"
#include "mqtt/topic_filter.h"
#include "protocol/topic.h"

namespace tarnvale::mqtt {
namespace {

void runGuarded(const Handler& handler, const Message& message) {
  if (!handler) return;
  // A handler bug must not take the delivery worker (and the process) down.
  try {
    handler(message);
  } catch (const std::exception& e) {
    TV_ERROR("handler for {} failed: {}", message.topic, e.what());
  } catch (...) {
    TV_ERROR("handler for {} failed", message.topic);
  }
}

}  // namespace

Dispatcher::Dispatcher(const std::vector<Subscription>& table, Handler fallback, metrics::Metrics& metrics)
    : fallback_(std::move(fallback)), metrics_(metrics) {
  routes_.reserve(table.size());
  for (const auto& s : table) routes_.push_back(Route{s.filter, s.handler, std::make_unique<std::mutex>()});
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
