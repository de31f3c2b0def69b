#pragma once
// The service's one MQTT connection, on libmosquitto. A network thread of
// our own owns the connection from the first attempt on: it makes the
// attempts its schedule asks for (every 3 s until the first connection
// stands, then backing off after each loss), reads and writes the socket,
// and stops within a second of a stop request, in the middle of an attempt
// too. It subscribes after every connection and hands each received message
// to the intake's sink without waiting for its handler. Publications may
// come from any thread; while the client reconnects they are kept and sent
// once it is back.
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
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "metrics/metrics.h"
#include "mqtt/client_error.h"
#include "mqtt/client_settings.h"
#include "mqtt/connect_schedule.h"
#include "mqtt/held_by_library.h"
#include "mqtt/intake.h"
#include "mqtt/publication_ledger.h"
#include "mqtt/publisher.h"
#include "mqtt/wake_signal.h"

namespace tarnvale::mqtt {

struct MosquittoDelete {
  void operator()(mosquitto* client) const noexcept;
};
using MosquittoHandle = std::unique_ptr<mosquitto, MosquittoDelete>;

class BrokerClient final : public Publisher {
 public:
  using Sink = Intake::Sink;

  // Creates the client; no connection is made until start. Fails when the
  // library refuses the settings.
  static Result<std::unique_ptr<BrokerClient>> create(ClientSettings settings, std::vector<TopicFilter> filters,
                                                      Sink sink, Clock& clock, metrics::Metrics& metrics);

  // Disconnects (see disconnect) unless that was done.
  ~BrokerClient() override;
  BrokerClient(const BrokerClient&) = delete;
  BrokerClient& operator=(const BrokerClient&) = delete;

  // Before start: while `full` says the receiver holds enough, given the
  // payload bytes the library holds besides (incoming QoS 2 messages not yet
  // released by the broker), the client reads nothing from the broker
  // (which keeps the rest), for at most settings.longestPause at a time; it
  // still writes.
  void setIntakeGate(std::function<bool(std::size_t heldByLibrary)> full) { intakeFull_ = std::move(full); }

  // Starts the network thread: the first attempt comes one period (3 s)
  // later.
  void start();

  // Ends the attempts of a client that never connected, an attempt under
  // way included; a client that has connected goes on reconnecting by
  // itself. Returns once the network thread has taken the request, at the
  // latest at `deadline`; false when it had not by then.
  bool stopConnecting(Clock::time_point deadline);

  // Stops the network thread (within a second), then sends DISCONNECT and
  // lets it go out for at most a second. Publications made afterwards are
  // kept (QoS 1 and 2) or refused, and never sent: the client stays only
  // for threads that may still hold it.
  void disconnect();

  // No before the first successful connection; yes from then on, also while
  // the client reconnects by itself.
  bool hasConnected() const override { return connected_.load(std::memory_order_acquire); }
  // The connection is up now; and how many connections were made so far. A
  // publication handed over while either changed may have been lost with
  // the broker.
  bool connectedNow() const { return up_.load(std::memory_order_acquire); }
  std::uint64_t connections() const { return connections_.load(std::memory_order_acquire); }

  // Hands one message to the library without waiting for delivery. False,
  // after an error line naming the topic, when it cannot be sent.
  bool publish(const std::string& topic, int qos, bool retained, const std::string& bytes) override;

  // Asks the broker to send nothing more: every subscription is taken back.
  // Messages already on their way are still delivered. Waits until the
  // broker has confirmed it, at most until `deadline`; false if it has not.
  bool stopIntake(Clock::time_point deadline);

  // When the latest message arrived (the clock's epoch when none has).
  Clock::time_point lastMessageAt() const { return intake_.lastMessageAt(); }

  // Publications handed over and not yet completed with the broker.
  std::size_t unfinishedPublications() const { return ledger_.unfinished(); }
  // Their bytes (topics and payloads).
  std::size_t heldPublicationBytes() const { return ledger_.heldBytes(); }
  // Waits until every publication is completed, or the deadline; true when
  // none is left.
  bool waitForPublications(Clock::time_point deadline) const { return ledger_.waitUntilEmpty(deadline); }

  // When the network thread last turned (it turns at least every second
  // while it lives): a health sign for the service manager's watchdog.
  Clock::time_point lastTurn() const {
    return Clock::time_point(Clock::duration(lastTurn_.load(std::memory_order_relaxed)));
  }

  // The connection's socket, for diagnostics; -1 when there is none.
  int socket() const;

 private:
  BrokerClient(ClientSettings settings, std::vector<TopicFilter> filters, Sink sink, Clock& clock,
               metrics::Metrics& metrics, MosquittoHandle client);

  void runNetwork(const std::stop_token& stop);
  // Waits for the next attempt; false when the stop (or the end of
  // connecting) came first.
  bool awaitAttempt(const std::stop_token& stop);
  bool attempt(const std::stop_token& stop);
  bool attemptAbandoned(const std::stop_token& stop);
  void lost(int rc);
  bool intakePaused();
  int serveWithoutReading(const std::stop_token& stop);
  int serveConnected();
  void turned();
  void closeConnection();
  void attachCallbacks(mosquitto* client);
  void renewSession();
  std::optional<int> handOver(const Publication& publication);
  void reportHeldBytes();

  // Library callbacks, on the network thread.
  static void onConnect(mosquitto* client, void* self, int code);
  static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
  static void onPublish(mosquitto* client, void* self, int messageId);
  static void onUnsubscribe(mosquitto* client, void* self, int messageId);
  static void onLog(mosquitto* client, void* self, int level, const char* text);
  static void limitReceiveBuffer(int sock);
  void connected();

  const ClientSettings settings_;
  const std::string hostPort_;
  Clock& clock_;
  metrics::Metrics& metrics_;
  Intake intake_;
  PublicationLedger ledger_;

  // The library handle is replaced by the network thread only; other
  // threads use it under clientMu_.
  mutable std::mutex clientMu_;
  MosquittoHandle client_;        // guarded by clientMu_ (written)
  bool handleConnected_ = false;  // guarded by clientMu_

  // Used by the network thread only.
  std::optional<int> connack_;  // the broker's answer to the attempt under way
  std::function<bool(std::size_t)> intakeFull_;
  HeldByLibrary heldByLibrary_;
  std::optional<Clock::time_point> pausedSince_;  // reading stopped then
  Clock::time_point pauseTurnSince_;              // the current stretch without reading began then
  ConnectSchedule schedule_;
  ConnectFailureReporter failures_;

  // Requests to the network thread.
  std::mutex requestMu_;
  std::condition_variable_any requestChanged_;
  bool connectingStopped_ = false;  // guarded by requestMu_
  bool attemptsEnded_ = false;      // the network thread took it; guarded by requestMu_
  bool everConnected_ = false;      // guarded by requestMu_ (written by the network thread)

  std::atomic<bool> connected_{false};
  std::atomic<bool> up_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<Clock::rep> lastTurn_{0};
  // Wakes the network thread waiting in poll() for a publication queued
  // by another thread, and for the stop.
  WakeSignal wake_;
  std::atomic<int> waiting_{0};  // 1 while the network thread waits in poll()

  std::jthread network_;  // last: stopped and joined before the members above go
};

// Builds the client for `settings`, subscribing `filters` in their order
// after every connection and handing every received message to `sink`. No
// connection is made. Fails when the client library refuses the settings.
Result<std::unique_ptr<BrokerClient>> initMQTT(ClientSettings settings, std::vector<TopicFilter> filters,
                                               BrokerClient::Sink sink, Clock& clock, metrics::Metrics& metrics);

}  // namespace tarnvale::mqtt
