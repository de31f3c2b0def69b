#include "client.h"  // sibling: Paho has a header of the same name

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "logging/logger.h"
#include "mqtt/broker_client.h"
#include "mqtt/client_settings.h"
#include "mqtt/ticker.h"
#include "protocol/topic.h"

namespace tarnvale::mqtt {
namespace {

constexpr auto kConnectPeriod = std::chrono::seconds(3);

struct Module {
  std::mutex mu;                         // guards everything below; held during a publish call
  std::vector<Subscription> table;       // handed over by start-up
  std::unique_ptr<BrokerClient> client;  // made once by initMQTT, kept for the life of the process
};

// Never destroyed: library threads may still deliver when the process ends.
Module& module() {
  static Module* m = new Module;
  return *m;
}

BrokerClient* currentClient() {
  std::lock_guard lock(module().mu);
  return module().client.get();
}

}  // namespace

void setSubscriptions(std::vector<Subscription> table) {
  std::lock_guard lock(module().mu);
  module().table = std::move(table);
}

bool initMQTT() {
  auto settings = settingsFromConfig(config::config());
  protocol::setTemplatesToWildcard();
  Module& m = module();
  std::lock_guard lock(m.mu);
  if (m.client) return true;  // one client for the life of the process
  auto created = BrokerClient::create(std::move(settings), m.table);
  if (created.error) {
    TV_ERROR("cannot create the MQTT client: {}", created.error->text());
    return false;
  }
  m.client = std::move(created.value);
  return true;
}

void Run(RunContext& ctx, WaitGroup& wg) {
  initMQTT();
  // Stable until resetForTests, which waits for Run to return.
  BrokerClient* client = currentClient();
  Ticker ticker(kConnectPeriod);
  while (ticker.wait(ctx)) {
    if (client == nullptr) continue;
    if (!client->isConnected()) {
      client->connectOnce();
    } else {
      client->ensureAutomaticReconnect();
    }
  }
  TV_INFO("<-ctx.Done(),mqtt exit");
  wg.done();
}

bool isConnected() {
  BrokerClient* client = currentClient();
  return client != nullptr && client->isConnected();
}

void publishEncoded(const std::string& topic, int qos, bool retained, const std::string& bytes) {
  // MQTT forbids wildcards in a topic name; a broker may drop the connection.
  if (protocol::hasWildcard(topic)) {
    TV_ERROR("refusing to publish on wildcard topic {}", topic);
    return;
  }
  Module& m = module();
  std::lock_guard lock(m.mu);
  if (!m.client) {
    TV_WARN("mqtt is not connected");
    return;
  }
  if (m.client->publish(topic, qos, retained, bytes)) TV_INFO("{} {}", topic, bytes);
}

void resetForTests() {
  std::unique_ptr<BrokerClient> client;
  {
    std::lock_guard lock(module().mu);
    client = std::move(module().client);
  }
  client.reset();
}

}  // namespace tarnvale::mqtt
