#pragma once
// The service's one MQTT connection on Eclipse Paho: connection attempts of
// the 3-second loop, the library's own reconnection after a lost
// connection, subscriptions on every connect, ordered delivery on a worker
// thread of our own, and non-blocking publication.
#include "mqtt/paho.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "mqtt/client_settings.h"
#include "mqtt/dispatcher.h"
#include "message.h"  // sibling: Paho has a header of the same name
#include "mqtt/publish_failure_log.h"

namespace tarnvale::mqtt {

class BrokerClient {
 public:
  // Creates the client; no connection is made yet. Fails when the client
  // library refuses the settings.
  static Result<std::unique_ptr<BrokerClient>> create(ClientSettings settings, std::vector<Subscription> table);

  // Disconnects and stops the delivery worker. The service never does this;
  // tests do, between scenarios.
  ~BrokerClient();
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // No before the first successful connection and after a failed attempt of
  // connectOnce; yes from the first success on, also while the library
  // reconnects by itself.
  bool isConnected() const { return connected_.load(std::memory_order_acquire); }

  // One attempt of the 3-second loop: logs "connecting", waits for the
  // outcome and drops its error.
  void connectOnce();

  // Hands one message to the client without waiting; while the client
  // reconnects the message is buffered. A refusal ends in an error line and
  // false.
  bool publish(const std::string& topic, int qos, bool retained, const std::string& bytes);

 private:
  BrokerClient(ClientSettings settings, std::vector<Subscription> table);

  // Client library callbacks, on its threads: they never block.
  void onConnected();
  void onConnectionLost(const std::string& cause);
  void onReconnectAttempt();

  void armAutomaticReconnect();
  void deliverUntilStopped();

  const ClientSettings settings_;
  const std::string hostPort_;
  const std::vector<Subscription> table_;
  Dispatcher dispatcher_;            // used by the delivery worker only
  PublishFailureLog publishFailures_;  // outlives every publication token of client_
  ::mqtt::connect_options firstConnect_;  // the loop's attempts: no retry by the library
  ::mqtt::connect_options reconnecting_;  // after the first success: the library reconnects

  std::atomic<bool> connected_{false};
  // Whether the library reconnects by itself; set once, on the first
  // successful connection.
  std::atomic<bool> reconnectArmed_{false};
  std::atomic<bool> stopping_{false};

  ::mqtt::async_client client_;  // after everything its callbacks use
  std::thread worker_;           // the delivery worker
};

}  // namespace tarnvale::mqtt
