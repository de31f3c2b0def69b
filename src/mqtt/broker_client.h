#pragma once
// The service's one MQTT connection on Eclipse Paho: connection attempts of
// the 3-second loop, the library's own reconnection after a lost
// connection, subscriptions on every connect, ordered delivery on a worker
// thread of our own, and non-blocking publication.
#include "mqtt/paho.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "message.h"  // sibling: Paho has a header of the same name
#include "mqtt/client_settings.h"
#include "mqtt/dispatcher.h"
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
  // For the loop's ticks while connected: lets the library reconnect by
  // itself if the first connection could not arrange it (rare; see
  // onConnected).
  void ensureAutomaticReconnect();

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
  Dispatcher dispatcher_;                 // used by the delivery worker only
  PublishFailureLog publishFailures_;     // outlives every publication token of client_
  ::mqtt::connect_options firstConnect_;  // the loop's attempts: no retry by the library
  ::mqtt::connect_options reconnecting_;  // after the first success: the library reconnects

  // Held around each connect call, never around its wait: the library's
  // connect replaces the client's connection state without a lock of its
  // own, and the connection a call starts may complete (and run
  // onConnected, which connects again) before the call has returned. The
  // library's threads only try it.
  std::mutex connectCall_;
  // The loop's latest attempt. Kept until the next one so that its last
  // reference is never dropped on a library thread, whose reference counting
  // ThreadSanitizer cannot see (the library is not built with it).
  ::mqtt::token_ptr lastAttempt_;  // used by the loop's thread only

  std::atomic<bool> connected_{false};
  // Whether the library reconnects by itself; set once, after the first
  // successful connection.
  std::atomic<bool> reconnectArmed_{false};
  std::atomic<bool> stopping_{false};

  ::mqtt::async_client client_;  // after everything its callbacks use
  std::thread worker_;           // the delivery worker
};

}  // namespace tarnvale::mqtt
