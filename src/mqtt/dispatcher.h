#pragma once
// Routes each received message to the handler bound to the filter its topic
// matches, under that handler's own lock.
#include <memory>
#include <mutex>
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

 private:
  struct Route {
    std::string filter;
    Handler handler;
    std::unique_ptr<std::mutex> running;  // held for the handler's whole run: never entered twice at once
  };

  std::vector<Route> routes_;  // fixed at construction
  Handler fallback_;
  metrics::Metrics& metrics_;
};

}  // namespace tarnvale::mqtt
