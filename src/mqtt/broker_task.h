#pragma once
// The broker client task: the 3-second connect loop around the service's
// one MQTT client.
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/run_context.h"
#include "mqtt/broker_client.h"

namespace tarnvale::mqtt {

// Sets the topic templates to "+" and builds the client for `settings`,
// subscribing `filters` in their order after every connection and handing
// every received message to `sink`. No connection is made. Fails when the
// client library refuses the settings.
Result<std::unique_ptr<BrokerClient>> initMQTT(ClientSettings settings, std::vector<TopicFilter> filters,
                                               BrokerClient::Sink sink);

// Body of the broker client task: every 3 seconds, connects `client` when it
// is not connected, until `ctx` is cancelled; counts itself off `wg` last.
// Once a connection has stood, the client reconnects by itself.
void Run(RunContext& ctx, WaitGroup& wg, BrokerClient& client);

}  // namespace tarnvale::mqtt
