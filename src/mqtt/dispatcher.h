#pragma once
// Routes each received message to the handler of its topic's kind, the
// kind taken when the message was made. One dispatcher serves one lane,
// whose worker runs one handler at a time.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "metrics/metrics.h"
#include "mqtt/subscription.h"
#include "protocol/topic_kind.h"

namespace tarnvale::mqtt {

class Dispatcher {
 public:
  // `fallback` receives what no subscription of `table` takes. Every
  // filter of `table` must be one of protocol::kTopicKindRules'.
  Dispatcher(const std::vector<Subscription>& table, Handler fallback, metrics::Metrics& metrics);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Calls the handler of the message's kind and counts the message, and a
  // handler error when the handler refused or failed it. A handler that
  // throws is logged and fails its message.
  void dispatch(const Message& message);

  // Messages taken together from a lane: the first's route and whether
  // the others may join it. A route joins only messages of its own kind.
  struct Route {
    Handler handler;
    BatchHandler batch;
  };
  const Route* route(const Message& message) const;
  static bool takesBatches(const Route* route);
  // Several messages of one route with a batch handler, in order; a single
  // message goes to dispatch().
  void dispatch(std::span<const Message> messages);

 private:
  std::vector<Route> routes_;  // fixed at construction
  std::array<const Route*, protocol::kTopicKindCount> byKind_{};
  Handler fallback_;
  metrics::Metrics& metrics_;
};

}  // namespace tarnvale::mqtt
