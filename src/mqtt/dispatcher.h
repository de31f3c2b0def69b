#pragma once
// Routes each received message to the handler bound to the filter its topic
// matches, under that handler's own lock.
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "metrics/metrics.h"
#include "mqtt/subscription.h"

namespace tarnvale::mqtt {

class Dispatcher {
 public:
  // `fallback` receives what matches none of the filters.
  Dispatcher(const std::vector<Subscription>& table, Handler fallback, metrics::Metrics& metrics);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Calls the handler of the first matching filter, in table order. A handler
  // that throws is logged and the message counts as handled.
  void dispatch(const Message& message);

  // Messages taken together from a lane: the first's route and whether
  // the others may join it. A route joins only messages of its own filter.
  struct Route;
  const Route* route(const Message& message) const;
  static bool takesBatches(const Route* route);
  // Several messages of one route with a batch handler, in order; a single
  // message goes to dispatch().
  void dispatch(std::span<const Message> messages);

  struct Route {
    std::string filter;
    Handler handler;
    BatchHandler batch;
    std::unique_ptr<std::mutex> running;  // held for the handler's whole run: never entered twice at once
  };

 private:

  std::vector<Route> routes_;  // fixed at construction
  Handler fallback_;
  metrics::Metrics& metrics_;
};

}  // namespace tarnvale::mqtt
