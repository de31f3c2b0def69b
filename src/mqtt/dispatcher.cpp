#include "mqtt/dispatcher.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "logging/logger.h"
#include "logging/subject.h"
#include "metrics/metrics.h"
#include "mqtt/batch_run.h"

namespace tarnvale::mqtt {
namespace {

// A handler bug must not take the delivery worker (and the process) down:
// a throw is logged and fails the message.
template <class Run>
Outcome runGuarded(const Run& run, const Message& message) {
  try {
    return run();
  } catch (const std::exception& e) {
    TV_ERROR("handler for {} failed: {}", message.topic, e.what());
    return Outcome::failed(Error(e.what()));
  } catch (...) {
    TV_ERROR("handler for {} failed", message.topic);
    return Outcome::failed(Error("unknown exception"));
  }
}

Outcome runGuarded(const Handler& handler, const Message& message) {
  if (!handler) return Outcome::handled();
  return runGuarded([&] { return handler(message); }, message);
}

}  // namespace

Dispatcher::Dispatcher(const std::vector<Subscription>& table, Handler fallback, metrics::Metrics& metrics)
    : fallback_(std::move(fallback)), metrics_(metrics) {
  routes_.reserve(table.size());
  for (const auto& s : table) {
    const auto kind = protocol::kindOfFilter(s.filter);
    if (kind == protocol::TopicKind::Other) throw std::invalid_argument("no topic kind has the filter " + s.filter);
    routes_.push_back(Route{s.handler, s.batch});
    // The first subscription of a kind takes its messages.
    if (byKind_[protocol::indexOf(kind)] == nullptr) byKind_[protocol::indexOf(kind)] = &routes_.back();
  }
}

const Dispatcher::Route* Dispatcher::route(const Message& message) const {
  return byKind_[protocol::indexOf(message.kind())];
}

bool Dispatcher::takesBatches(const Route* route) { return route != nullptr && route->batch; }

void Dispatcher::dispatch(std::span<const Message> messages) {
  if (messages.empty()) return;
  if (messages.size() == 1) return dispatch(messages.front());
  // Only Lanes forms batches, from messages of one route that takes them.
  const Route* r = route(messages.front());
  BatchRun run(metrics_, messages);
  // A throw leaves the messages after the failing step unanswered, as a
  // throwing handler leaves its own message: the line names the first.
  runGuarded(
      [&] {
        r->batch(messages, run);
        return Outcome::handled();
      },
      messages.front());
}

void Dispatcher::dispatch(const Message& message) {
  metrics_.messageReceived(message.kind());
  // Every line a handler writes concerns the device the topic names.
  const logging::SubjectScope subject(message.from().devId(), message.topic);
  const Route* r = route(message);
  if (runGuarded(r != nullptr ? r->handler : fallback_, message).isError()) metrics_.handlerFailed();
}

}  // namespace tarnvale::mqtt
