#include "mqtt/broker_task.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "logging/logger.h"
#include "mqtt/broker_client.h"
#include "mqtt/client_settings.h"
#include "mqtt/default_handler.h"
#include "mqtt/delivery_worker.h"
#include "mqtt/ticker.h"
#include "protocol/topic.h"

namespace tarnvale::mqtt {
namespace {

constexpr auto kConnectPeriod = std::chrono::seconds(3);

struct Module {
  std::mutex mu;                             // guards table, delivery and client while they are made
  std::vector<Subscription> table;           // handed over by start-up
  std::unique_ptr<DeliveryWorker> delivery;  // made with the client; outlives it
  std::unique_ptr<BrokerClient> client;      // made once by initMQTT, kept for the life of the process
  std::atomic<BrokerClient*> published{nullptr};  // client, for readers that take no lock
};

// Never destroyed: the client's thread may still deliver when the process ends.
Module& module() {
  static Module* m = new Module;
  return *m;
}

BrokerClient* currentClient() { return module().published.load(std::memory_order_acquire); }

}  // namespace

void setSubscriptions(std::vector<Subscription> table) {
  std::lock_guard lock(module().mu);
  module().table = std::move(table);
}

MaybeError initMQTT() {
  auto settings = settingsFromConfig(config::config());
  protocol::setTemplatesToWildcard();
  Module& m = module();
  std::lock_guard lock(m.mu);
  if (m.client) return std::nullopt;  // one client for the life of the process
  std::vector<TopicFilter> filters;
  for (const auto& s : m.table) filters.push_back({s.filter, s.qos});
  auto delivery = std::make_unique<DeliveryWorker>(m.table, defaultMessageHandler);
  auto created = BrokerClient::create(std::move(settings), std::move(filters),
                                      [worker = delivery.get()](Message message) { worker->deliver(std::move(message)); });
  if (created.error) return Error("cannot create the MQTT client: " + created.error->text());
  m.delivery = std::move(delivery);
  m.client = std::move(created.value);
  m.published.store(m.client.get(), std::memory_order_release);
  return std::nullopt;
}

void Run(RunContext& ctx, WaitGroup& wg) {
  if (auto err = initMQTT()) TV_ERROR("{}", err->text());
  // Stable until resetForTests, which waits for Run to return.
  BrokerClient* client = currentClient();
  Ticker ticker(kConnectPeriod);
  while (ticker.wait(ctx)) {
    if (client != nullptr && !client->isConnected()) client->connectOnce();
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
  BrokerClient* client = currentClient();
  if (client == nullptr) {
    TV_WARN("mqtt is not connected");
    return;
  }
  if (client->publish(topic, qos, retained, bytes)) TV_INFO("{} {}", topic, bytes);
}

bool waitForPublications(std::chrono::steady_clock::time_point deadline) {
  BrokerClient* client = currentClient();
  return client == nullptr || client->waitForPublications(deadline);
}

int brokerSocket() {
  BrokerClient* client = currentClient();
  return client == nullptr ? -1 : client->socket();
}

void resetForTests() {
  Module& m = module();
  std::unique_ptr<BrokerClient> client;
  std::unique_ptr<DeliveryWorker> delivery;
  {
    std::lock_guard lock(m.mu);
    m.published.store(nullptr, std::memory_order_release);
    client = std::move(m.client);
    delivery = std::move(m.delivery);
  }
  client.reset();    // no more deliveries after this
  delivery.reset();  // hands out what was queued
}

}  // namespace tarnvale::mqtt
