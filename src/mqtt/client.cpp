#include "mqtt/client.h"

#include <chrono>
#include <utility>

#include "logging/logger.h"

namespace tarnvale::mqtt {
namespace {
std::vector<Subscription>& subscriptions() {
  static std::vector<Subscription> table;
  return table;
}
}  // namespace

void setSubscriptions(std::vector<Subscription> table) { subscriptions() = std::move(table); }

void Run(RunContext& ctx, WaitGroup& wg) {
  const auto period = std::chrono::seconds(3);
  auto next = std::chrono::steady_clock::now() + period;
  while (!ctx.waitUntil(next)) {
    next += period;
  }
  TV_INFO("<-ctx.Done(),mqtt exit");
  wg.done();
}

}  // namespace tarnvale::mqtt
