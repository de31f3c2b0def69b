/*
 * Creates the MQTT client and drives its connection attempts from a periodic loop that lasts until
 * the run context is cancelled.
 */
#include "mqtt/broker_task.h"

#include <chrono>
#include <utility>

#include "logging/logger.h"
#include "mqtt/ticker.h"
#include "protocol/topic.h"

namespace tarnvale::mqtt {
namespace {
constexpr auto kConnectPeriod = std::chrono::seconds(3);
}  // namespace

Result<std::unique_ptr<BrokerClient>> initMQTT(ClientSettings settings, std::vector<TopicFilter> filters,
                                               BrokerClient::Sink sink) {
  protocol::setTemplatesToWildcard();
  auto created = BrokerClient::create(std::move(settings), std::move(filters), std::move(sink));
  if (created.error) return {nullptr, Error("cannot create the MQTT client: " + created.error->text())};
  return created;
}

void Run(RunContext& ctx, WaitGroup& wg, BrokerClient& client) {
  Ticker ticker(kConnectPeriod);
  while (ticker.wait(ctx)) {
    // The result of an attempt needs no handling here: the state is checked again on the next
    // tick, which then serves as the retry.
    if (!client.isConnected()) client.connectOnce();
  }
  TV_INFO("<-ctx.Done(),mqtt exit");
  wg.done();
}

}  // namespace tarnvale::mqtt
