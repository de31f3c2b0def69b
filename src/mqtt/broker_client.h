#pragma once
// The service's one MQTT connection, on libmosquitto. A network thread of
// our own is the only one that drives the library's connection: it makes
// the attempts the 3-second loop asks for until one succeeds, and from then
// on reconnects by itself after a lost connection (one owner, one policy).
// It subscribes after every connection and hands each received message to a
// sink without waiting for its handler. Publications may come from any
// thread; while the client reconnects they are kept and sent once it is back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "mqtt/client_error.h"
#include "mqtt/client_settings.h"
#include "mqtt/publisher.h"
#include "mqtt/subscription.h"

struct mosquitto;
struct mosquitto_message;

namespace tarnvale::mqtt {

struct MosquittoDelete {
  void operator()(mosquitto* client) const noexcept;
};
using MosquittoHandle = std::unique_ptr<mosquitto, MosquittoDelete>;

// One subscription as the broker sees it.
struct TopicFilter {
  std::string filter;
  int qos = 0;
  // Subscribed by every instance of a share group, never shared: for
  // messages that only the instance holding some state can act on.
  bool everyInstance = false;
};

// What the broker is asked to subscribe for `f` in share group `group`
// (empty: no group).
std::string subscribedFilter(const TopicFilter& f, const std::string& group);

class BrokerClient final : public Publisher {
 public:
  // Called on the network thread for every received message; must not block.
  using Sink = std::function<void(Message)>;

  // Creates the client and its network thread; no connection is made yet.
  // Fails when the library refuses the settings.
  static Result<std::unique_ptr<BrokerClient>> create(ClientSettings settings, std::vector<TopicFilter> filters,
                                                      Sink sink);

  // Stops the network thread, then disconnects. The running service keeps
  // its client until it has finished its work; tests destroy it between
  // scenarios.
  ~BrokerClient() override;
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // No before the first successful connection; yes from then on, also while
  // the client reconnects by itself.
  bool isConnected() const override { return connected_.load(std::memory_order_acquire); }

  // One attempt of the 3-second loop: logs "connecting", waits for its
  // outcome (at most the connect time-out) and logs why it failed when the
  // reason is new. True on success. Does nothing once connected.
  bool connectOnce();

  // Hands one message to the library without waiting for delivery. False,
  // after an error line naming the topic, when it cannot be sent.
  bool publish(const std::string& topic, int qos, bool retained, const std::string& bytes) override;

  // Asks the broker to send nothing more: every subscription is taken back.
  // Messages already on their way are still delivered. Waits until the
  // broker has confirmed it, at most until `deadline`; false if it has not.
  bool stopIntake(std::chrono::steady_clock::time_point deadline);

  // When the latest message arrived (the epoch when none has).
  std::chrono::steady_clock::time_point lastMessageAt() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastMessageAt_.load(std::memory_order_relaxed)));
  }

  // Publications handed over and not yet completed with the broker.
  std::size_t unfinishedPublications() const { return unfinished_.load(std::memory_order_acquire); }
  // Waits until every publication is completed, or the deadline; true when
  // none is left.
  bool waitForPublications(std::chrono::steady_clock::time_point deadline) const;

  // When the network thread last turned (it turns at least every second
  // while it lives): a health sign for the service manager's watchdog.
  std::chrono::steady_clock::time_point lastTurn() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastTurn_.load(std::memory_order_relaxed)));
  }

  // The connection's socket, for diagnostics; -1 when there is none.
  int socket() const;

 private:
  BrokerClient(ClientSettings settings, std::vector<TopicFilter> filters, Sink sink, MosquittoHandle client);

  void runNetwork(const std::stop_token& stop);
  void serveNetwork(const std::stop_token& stop);
  bool attempt(const std::stop_token& stop);
  void reconnectUntilBack(const std::stop_token& stop);
  bool pause(const std::stop_token& stop, std::chrono::milliseconds delay);
  void closeConnection();
  void attachCallbacks(mosquitto* client);
  void renewSession();
  void settleUnfinished();
  struct Unfinished;
  bool handOver(Unfinished publication);

  // Library callbacks, on the network thread.
  static void onConnect(mosquitto* client, void* self, int code);
  static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
  static void onPublish(mosquitto* client, void* self, int messageId);
  static void onUnsubscribe(mosquitto* client, void* self, int messageId);
  void connected();

  const ClientSettings settings_;
  const std::string hostPort_;
  const std::vector<TopicFilter> filters_;
  const Sink sink_;

  // A publication handed over and not yet completed with the broker, kept
  // so that it can be sent again on a new session.
  struct Unfinished {
    std::uint64_t order = 0;
    std::string topic;
    int qos = 0;
    bool retained = false;
    std::string bytes;
  };
  // The library handle is replaced by the network thread only; other
  // threads use it under clientMu_.
  mutable std::mutex clientMu_;
  MosquittoHandle client_;                                   // guarded by clientMu_ (written)
  std::unordered_multimap<int, Unfinished> unfinishedById_;  // guarded by clientMu_
  std::uint64_t nextOrder_ = 0;                              // guarded by clientMu_
  // Publications made while the handle has not connected yet.
  std::vector<Unfinished> awaitingConnection_;  // guarded by clientMu_
  bool handleConnected_ = false;                // guarded by clientMu_

  // Used by the network thread only.
  std::optional<int> connack_;  // the broker's answer to the attempt under way
  bool everConnected_ = false;
  ConnectFailureReporter failures_;

  // The 3-second loop's requests to the network thread.
  std::mutex requestMu_;
  std::condition_variable_any requestChanged_;
  bool attemptRequested_ = false;      // guarded by requestMu_
  std::optional<bool> attemptResult_;  // guarded by requestMu_
  bool networkStopped_ = false;        // guarded by requestMu_

  std::atomic<bool> connected_{false};
  std::atomic<bool> intakeStopped_{false};
  std::atomic<std::chrono::steady_clock::rep> lastMessageAt_{0};
  std::mutex intakeMu_;
  std::condition_variable intakeChanged_;
  std::size_t unsubscribed_ = 0;  // confirmed by the broker; guarded by intakeMu_
  std::atomic<std::size_t> unfinished_{0};
  std::atomic<std::chrono::steady_clock::rep> lastTurn_{std::chrono::steady_clock::now().time_since_epoch().count()};
  mutable std::mutex drainedMu_;
  mutable std::condition_variable drained_;  // notified when unfinished_ reaches 0

  std::jthread network_;  // last: stopped and joined before the members above go
};

}  // namespace tarnvale::mqtt
