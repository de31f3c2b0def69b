#pragma once
// What a handler receives, and the table start-up hands the broker client.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tarnvale::mqtt {

struct Message {
  std::string topic;
  std::string payload;
};

using Handler = std::function<void(const Message&)>;

class BatchRun;
// Handles several messages of one filter that were waiting together, in
// their order; each one's lines are written inside `run.as(i, ...)`.
using BatchHandler = std::function<void(std::span<const Message>, BatchRun& run)>;

struct Subscription {
  std::string filter;
  int qos;
  Handler handler;
  // When set, a lane that finds more than one message of this filter
  // waiting in a row hands them over together; one message alone still goes
  // to `handler`.
  BatchHandler batch = nullptr;
};

}  // namespace tarnvale::mqtt
