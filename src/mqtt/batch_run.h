#pragma once
// Around one batch of messages handed to a handler together: each message
// counts as received, and as a handler error when a step for it did not
// handle it, exactly as when it is handled alone. What is done for one
// message is done inside as(i, ...), so that its lines name its device.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "metrics/metrics.h"
#include "mqtt/outcome.h"
#include "mqtt/subscription.h"

namespace tarnvale::mqtt {

class BatchRun {
 public:
  BatchRun(metrics::Metrics& metrics, std::span<const Message> messages);
  // Counts a handler error for each message a step refused or failed.
  ~BatchRun();
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  // Runs `step` as part of the handling of message `index`.
  void as(std::size_t index, const std::function<Outcome()>& step);

 private:
  metrics::Metrics& metrics_;
  std::span<const Message> messages_;
  std::vector<bool> failed_;
};

}  // namespace tarnvale::mqtt
