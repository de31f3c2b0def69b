#include "mqtt/broker_client.h"

#include <chrono>
#include <exception>
#include <utility>

#include "logging/logger.h"
#include "metrics/metrics.h"
#include "mqtt/default_handler.h"
#include "mqtt/paho_tsan.h"
#include "systemd/notify.h"

namespace tarnvale::mqtt {
namespace {

// The client library reports no cause for a lost connection.
constexpr std::string_view kNoCause = "no cause reported by the client library";

// How long the delivery worker sleeps between looks at its stop flag.
constexpr auto kDeliveryPoll = std::chrono::milliseconds(200);

::mqtt::create_options createOptions(const ClientSettings& s) {
  ::mqtt::create_options opts;
  opts.set_mqtt_verison(MQTTVERSION_DEFAULT);
  // Buffer publications while the client reconnects (never before the first
  // connection: pub refuses those itself); when full, refuse the newest so
  // that the caller can log it.
  opts.set_send_while_disconnected(true, false);
  opts.set_max_buffered_messages(s.maxBuffered);
  opts.set_delete_oldest_messages(false);
  return opts;
}

::mqtt::connect_options connectOptions(const ClientSettings& s, bool automaticReconnect) {
  ::mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_DEFAULT);  // 3.1.1, falling back to 3.1
  opts.set_clean_session(true);
  opts.set_keep_alive_interval(s.keepAlive);
  opts.set_connect_timeout(s.connectTimeout);
  opts.set_max_inflight(s.maxInflight);
  opts.set_user_name(s.username);
  if (!s.password.empty()) opts.set_password(s.password);
  if (automaticReconnect) {
    opts.set_automatic_reconnect(s.reconnectMin, s.reconnectMax);
  } else {
    opts.set_automatic_reconnect(false);
  }
  return opts;
}

}  // namespace

Result<std::unique_ptr<BrokerClient>> BrokerClient::create(ClientSettings settings, std::vector<Subscription> table) {
  try {
    return {std::unique_ptr<BrokerClient>(new BrokerClient(std::move(settings), std::move(table))), std::nullopt};
  } catch (const std::exception& e) {
    return {nullptr, Error(e.what())};
  }
}

BrokerClient::BrokerClient(ClientSettings settings, std::vector<Subscription> table)
    : settings_(std::move(settings)),
      hostPort_(brokerHostPort(settings_)),
      table_(std::move(table)),
      dispatcher_(table_, defaultMessageHandler),
      firstConnect_(connectOptions(settings_, false)),
      reconnecting_(connectOptions(settings_, true)),
      client_(brokerUrl(settings_), settings_.clientId, createOptions(settings_)) {
  client_.set_connected_handler([this](const std::string&) { onConnected(); });
  client_.set_connection_lost_handler([this](const std::string& cause) { onConnectionLost(cause); });
  client_.set_update_connection_handler([this](::mqtt::connect_data&) {
    onReconnectAttempt();
    return false;  // the connection data stay as they are
  });
  // Received messages go to a queue that our worker drains: the library's
  // callback thread must never wait for a handler.
  client_.start_consuming();
  linkPahoTsanSuppressions();
  worker_ = std::thread([this] { deliverUntilStopped(); });
}

BrokerClient::~BrokerClient() {
  try {
    client_.disconnect(std::chrono::seconds(2))->wait_for(std::chrono::seconds(5));
  } catch (const std::exception&) {
    // not connected: nothing to close
  }
  stopping_.store(true);
  worker_.join();
}

void BrokerClient::connectOnce() {
  TV_INFO("connecting {}", hostPort_);
  try {
    {
      std::lock_guard lock(connectCall_);
      lastAttempt_ = client_.connect(firstConnect_);
    }
    lastAttempt_->wait();
  } catch (const std::exception&) {
    // The attempt's error is dropped: the connection-attempt line is its
    // only trace, and the next tick tries again.
    connected_.store(false, std::memory_order_release);
  }
}

void BrokerClient::onConnected() {
  if (!reconnectArmed_.load()) {
    // The lock is only tried: this thread holds the library's own lock, which
    // a connect call on another thread takes while holding ours. Failing means
    // that the loop is still inside the connect call that led here; its next
    // tick arms instead.
    std::unique_lock lock(connectCall_, std::try_to_lock);
    if (lock.owns_lock()) armAutomaticReconnect();
  }
  // Set before the line is written, so that whoever sees "Connected" finds
  // the client connected.
  connected_.store(true, std::memory_order_release);
  metrics::brokerConnected(true);
  TV_INFO("Connected");
  // Clean session: the broker forgot every subscription, make them again.
  // Their answers are not awaited.
  for (const auto& s : table_) {
    try {
      client_.subscribe(s.filter, s.qos);
    } catch (const std::exception& e) {
      TV_ERROR("subscribe {} failed: {}", s.filter, e.what());
    }
  }
}

void BrokerClient::ensureAutomaticReconnect() {
  if (reconnectArmed_.load()) return;
  std::lock_guard lock(connectCall_);
  armAutomaticReconnect();
}

// The loop's attempts run without the library's automatic reconnection, so
// that a failed attempt is not retried behind the loop's back. Once a
// connection stands, the library is told to reconnect by itself: connecting
// again with automatic reconnection on while connected changes only those
// settings (the connection itself is kept). Called with connectCall_ held.
void BrokerClient::armAutomaticReconnect() {
  if (reconnectArmed_.load()) return;
  try {
    client_.connect(reconnecting_);
    reconnectArmed_.store(true);
  } catch (const std::exception& e) {
    TV_ERROR("cannot enable automatic reconnection: {}", e.what());
  }
}

void BrokerClient::onConnectionLost(const std::string& cause) {
  metrics::brokerConnected(false);
  TV_WARN("Connect lost: {}", cause.empty() ? kNoCause : std::string_view(cause));
  // Without automatic reconnection nobody would reconnect: leave it to the loop.
  if (!reconnectArmed_.load()) connected_.store(false, std::memory_order_release);
}

void BrokerClient::onReconnectAttempt() { TV_INFO("connecting {}", hostPort_); }

bool BrokerClient::publish(const std::string& topic, int qos, bool retained, const std::string& bytes) {
  try {
    client_.publish(::mqtt::make_message(topic, bytes, qos, retained), nullptr, publishFailures_);
    return true;
  } catch (const std::exception& e) {
    // A full buffer (MQTTASYNC_MAX_BUFFERED_MESSAGES) lands here too.
    TV_ERROR("publish on {} failed: {}", topic, e.what());
    return false;
  }
}

void BrokerClient::deliverUntilStopped() {
  while (!stopping_.load()) {
    systemd::watchdogHeartbeat();
    ::mqtt::const_message_ptr received;
    if (!client_.try_consume_message_for(&received, kDeliveryPoll)) continue;
    if (!received) continue;  // the library's marker for a lost connection
    dispatcher_.dispatch(Message{received->get_topic(), received->to_string()});
  }
}

}  // namespace tarnvale::mqtt
