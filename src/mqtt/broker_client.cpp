#include "mqtt/broker_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace tarnvale::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

// How long one turn of the network loop may wait for traffic before it looks
// at its stop request again. Publications from other threads wake it at once.
constexpr int kLoopTurnMs = 100;
// Before the first connection the thread waits for the loop's requests, and
// looks up this often to show it is alive.
constexpr auto kIdleTurn = std::chrono::seconds(1);

// How long the destructor lets a DISCONNECT go out.
constexpr auto kDisconnectGrace = std::chrono::seconds(1);

void initLibraryOnce() {
  static const int once = [] { return mosquitto_lib_init(); }();
  (void)once;
}

MaybeError check(int rc, const char* what) {
  if (rc == MOSQ_ERR_SUCCESS) return std::nullopt;
  return Error(fmt::format("{}: {}", what, mosquitto_strerror(rc)));
}

MaybeError configure(mosquitto* client, const ClientSettings& s) {
  if (auto err =
          check(mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "protocol version")) {
    return err;
  }
  // The broker drops what a 3.1.1 client sends beyond its own window; the
  // library queues the rest and sends it as the broker completes earlier ones.
  if (auto err = check(mosquitto_int_option(client, MOSQ_OPT_SEND_MAXIMUM, s.maxInflight), "in-flight window")) {
    return err;
  }
  // Every reply goes out at once instead of waiting behind the
  // acknowledgement of the packet before it (Nagle's algorithm).
  if (auto err = check(mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1), "TCP_NODELAY")) return err;
  // The network thread is ours: publications from other threads only queue
  // their packet and wake it.
  if (auto err = check(mosquitto_threaded_set(client, true), "threading")) return err;
  const char* password = s.password.empty() ? nullptr : s.password.c_str();
  if (auto err = check(mosquitto_username_pw_set(client, s.username.c_str(), password), "user name")) return err;
  return applyTls(client, s.tls);
}

}  // namespace

std::string subscribedFilter(const TopicFilter& f, const std::string& group) {
  if (group.empty() || f.everyInstance) return f.filter;
  return fmt::format("$share/{}/{}", group, f.filter);
}

void MosquittoDelete::operator()(mosquitto* client) const noexcept { mosquitto_destroy(client); }

namespace {
Result<MosquittoHandle> newHandle(const ClientSettings& settings) {
  initLibraryOnce();
  errno = 0;
  MosquittoHandle client(mosquitto_new(settings.clientId.c_str(), !settings.persistentSession, nullptr));
  if (!client) {
    return {nullptr, Error(errno == EINVAL ? "invalid client identifier" : "out of memory")};
  }
  if (auto err = configure(client.get(), settings)) return {nullptr, err};
  return {std::move(client), std::nullopt};
}
}  // namespace

Result<std::unique_ptr<BrokerClient>> BrokerClient::create(ClientSettings settings, std::vector<TopicFilter> filters,
                                                           Sink sink) {
  auto [client, err] = newHandle(settings);
  if (err) return {nullptr, err};
  std::unique_ptr<BrokerClient> made(
      new BrokerClient(std::move(settings), std::move(filters), std::move(sink), std::move(client)));
  return {std::move(made), std::nullopt};
}

BrokerClient::BrokerClient(ClientSettings settings, std::vector<TopicFilter> filters, Sink sink, MosquittoHandle client)
    : settings_(std::move(settings)),
      hostPort_(brokerHostPort(settings_)),
      filters_(std::move(filters)),
      sink_(std::move(sink)) {
  attachCallbacks(client.get());
  client_ = std::move(client);
  network_ = std::jthread([this](const std::stop_token& stop) { runNetwork(stop); });
}

// Before the handle is shared: the callback setters take the library's
// callback lock, which the callbacks hold while they take clientMu_.
void BrokerClient::attachCallbacks(mosquitto* client) {
  mosquitto_user_data_set(client, this);
  mosquitto_connect_callback_set(client, &BrokerClient::onConnect);
  mosquitto_message_callback_set(client, &BrokerClient::onMessage);
  mosquitto_publish_callback_set(client, &BrokerClient::onPublish);
  mosquitto_unsubscribe_callback_set(client, &BrokerClient::onUnsubscribe);
}

BrokerClient::~BrokerClient() {
  network_.request_stop();
  requestChanged_.notify_all();
  network_.join();
  closeConnection();
}

// The network thread is gone: nothing else drives the library any more.
void BrokerClient::closeConnection() {
  if (mosquitto_disconnect(client_.get()) != MOSQ_ERR_SUCCESS) return;
  const auto until = Clock::now() + kDisconnectGrace;
  while (Clock::now() < until && mosquitto_loop(client_.get(), kLoopTurnMs, 1) == MOSQ_ERR_SUCCESS) {
  }
}

bool BrokerClient::connectOnce() {
  if (isConnected()) return true;
  TV_INFO("connecting {}", hostPort_);
  std::unique_lock lock(requestMu_);
  attemptResult_.reset();
  attemptRequested_ = true;
  requestChanged_.notify_all();
  // The network thread always completes an attempt it has taken; only its
  // stop (the destructor) ends the wait early.
  requestChanged_.wait(lock, [this] { return attemptResult_.has_value() || networkStopped_; });
  return attemptResult_.value_or(false);
}

void BrokerClient::runNetwork(const std::stop_token& stop) {
  serveNetwork(stop);
  std::lock_guard lock(requestMu_);
  networkStopped_ = true;
  requestChanged_.notify_all();
}

void BrokerClient::serveNetwork(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    if (!everConnected_) {
      {
        std::unique_lock lock(requestMu_);
        lastTurn_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (!requestChanged_.wait_for(lock, stop, kIdleTurn, [this] { return attemptRequested_; })) continue;
        attemptRequested_ = false;
      }
      const bool ok = attempt(stop);
      std::lock_guard lock(requestMu_);
      attemptResult_ = ok;
      requestChanged_.notify_all();
      continue;
    }
    lastTurn_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    const int rc = mosquitto_loop(client_.get(), kLoopTurnMs, 1);
    if (rc == MOSQ_ERR_SUCCESS) continue;
    metrics::brokerConnected(false);
    TV_WARN("Connect lost: {}", libraryErrorReason(rc, errno));
    reconnectUntilBack(stop);
  }
}

// One connection attempt, driven to its outcome: the broker's CONNACK, an
// error of the socket, or the connect time-out.
bool BrokerClient::attempt(const std::stop_token& stop) {
  connack_.reset();
  const auto deadline = Clock::now() + settings_.connectTimeout;
  int rc = mosquitto_connect_async(client_.get(), settings_.host.c_str(), settings_.port,
                                   static_cast<int>(settings_.keepAlive.count()));
  int savedErrno = errno;
  bool fellBackTo31 = false;
  std::string reason;
  while (reason.empty()) {
    if (connack_ == 0) {
      failures_.reset();
      return true;
    }
    if (connack_ == 1 && !fellBackTo31) {
      // The broker does not speak 3.1.1: try 3.1 once, as the connection's
      // protocol level allows.
      fellBackTo31 = true;
      mosquitto_int_option(client_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
      connack_.reset();
      rc = mosquitto_reconnect_async(client_.get());
      savedErrno = errno;
      continue;
    }
    if (connack_) {
      reason = connackReason(*connack_);
    } else if (rc != MOSQ_ERR_SUCCESS) {
      reason = libraryErrorReason(rc, savedErrno);
    } else if (Clock::now() >= deadline) {
      reason = "time-out";
    } else if (stop.stop_requested()) {
      reason = "client stopped";
    } else {
      lastTurn_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      rc = mosquitto_loop(client_.get(), kLoopTurnMs, 1);
      savedErrno = errno;
    }
  }
  if (fellBackTo31) mosquitto_int_option(client_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (failures_.shouldReport(reason)) TV_WARN("connect failed: {}", reason);
  return false;
}

void BrokerClient::reconnectUntilBack(const std::stop_token& stop) {
  if (!settings_.persistentSession) renewSession();
  auto delay = settings_.reconnectFirst;
  while (pause(stop, delay)) {
    TV_INFO("connecting {}", hostPort_);
    if (attempt(stop)) return;
    delay = std::min(delay * 2, settings_.reconnectLongest);
  }
}

// A clean session starts from fresh library state. The library keeps an
// incoming QoS 2 message whose release never came across a reconnection;
// the new session's broker numbers its messages afresh, and the release of
// a new message with the same id would hand over the old one instead, the
// new one never. Publications not yet completed wait, in their order, for
// the new handle's connection (a handle that never connected drops the
// retain flag); they go out again at least once, as the broker may have
// had some of them.
void BrokerClient::renewSession() {
  auto [fresh, err] = newHandle(settings_);
  if (err) {
    TV_ERROR("broker client: new session: {}", err->text());
    return;
  }
  attachCallbacks(fresh.get());
  MosquittoHandle old;  // destroyed after the lock is released, like it was made before
  std::lock_guard lock(clientMu_);
  for (auto& [id, publication] : unfinishedById_) {
    // A QoS 0 message that was not written is gone with its connection.
    if (publication.qos > 0) awaitingConnection_.push_back(std::move(publication));
  }
  unfinishedById_.clear();
  std::ranges::sort(awaitingConnection_, {}, &Unfinished::order);
  old = std::exchange(client_, std::move(fresh));
  handleConnected_ = false;
  settleUnfinished();
}

// Under clientMu_, once the handle is connected.
bool BrokerClient::handOver(Unfinished publication) {
  int id = 0;
  const int rc =
      mosquitto_publish(client_.get(), &id, publication.topic.c_str(), static_cast<int>(publication.bytes.size()),
                        publication.bytes.data(), publication.qos, publication.retained);
  // A QoS 1 or 2 message is kept by the library even while the connection
  // is down; it goes out once the client has reconnected.
  if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && publication.qos > 0)) {
    unfinishedById_.emplace(id, std::move(publication));
    return true;
  }
  TV_ERROR("publish on {} failed: {}", publication.topic, mosquitto_strerror(rc));
  return false;
}

// False when the stop request came first.
bool BrokerClient::pause(const std::stop_token& stop, std::chrono::milliseconds delay) {
  std::unique_lock lock(requestMu_);
  return !requestChanged_.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested();
}

void BrokerClient::onConnect(mosquitto*, void* self, int code) {
  auto* client = static_cast<BrokerClient*>(self);
  client->connack_ = code;
  if (code == 0) client->connected();
}

// Runs after every successful connection, the first and each reconnection.
void BrokerClient::connected() {
  everConnected_ = true;
  // Set before the line is written, so that whoever sees "Connected" finds
  // the client connected.
  connected_.store(true, std::memory_order_release);
  metrics::brokerConnected(true);
  TV_INFO("Connected");
  {
    std::lock_guard lock(clientMu_);
    handleConnected_ = true;
    for (auto& publication : awaitingConnection_) handOver(std::move(publication));
    awaitingConnection_.clear();
    settleUnfinished();
  }
  // Clean session: the broker forgot every subscription, make them again.
  // A kept session has them already; making them again changes nothing.
  // Their answers are not awaited.
  if (intakeStopped_.load(std::memory_order_acquire)) return;
  for (const auto& f : filters_) {
    const std::string filter = subscribedFilter(f, settings_.shareGroup);
    if (const int rc = mosquitto_subscribe(client_.get(), nullptr, filter.c_str(), f.qos); rc != MOSQ_ERR_SUCCESS) {
      TV_ERROR("subscribe {} failed: {}", filter, mosquitto_strerror(rc));
    }
  }
}

void BrokerClient::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<BrokerClient*>(self);
  client->lastMessageAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  const auto* bytes = static_cast<const char*>(message->payload);
  client->sink_(Message{message->topic, std::string(bytes, bytes + message->payloadlen)});
}

void BrokerClient::onPublish(mosquitto*, void* self, int messageId) {
  auto* client = static_cast<BrokerClient*>(self);
  std::lock_guard lock(client->clientMu_);
  // Ids are 16 bits: of several publications with one id, the oldest is done.
  auto [first, last] = client->unfinishedById_.equal_range(messageId);
  auto done =
      std::min_element(first, last, [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  if (done != last) client->unfinishedById_.erase(done);
  client->settleUnfinished();
}

// After a change of the unfinished publications, under clientMu_.
void BrokerClient::settleUnfinished() {
  const std::size_t count = unfinishedById_.size() + awaitingConnection_.size();
  unfinished_.store(count, std::memory_order_release);
  if (count == 0) {
    std::lock_guard lock(drainedMu_);
    drained_.notify_all();
  }
}

bool BrokerClient::publish(const std::string& topic, int qos, bool retained, const std::string& bytes) {
  if (unfinished_.load(std::memory_order_acquire) >= settings_.maxBuffered) {
    TV_ERROR("publish on {} failed: {} publications are waiting for the broker", topic, settings_.maxBuffered);
    return false;
  }
  std::lock_guard lock(clientMu_);
  Unfinished publication{nextOrder_++, topic, qos, retained, bytes};
  bool handed = false;
  if (handleConnected_) {
    handed = handOver(std::move(publication));
  } else if (qos > 0) {
    awaitingConnection_.push_back(std::move(publication));
    handed = true;
  } else {
    TV_ERROR("publish on {} failed: {}", topic, mosquitto_strerror(MOSQ_ERR_NO_CONN));
  }
  settleUnfinished();
  return handed;
}

bool BrokerClient::stopIntake(Clock::time_point deadline) {
  intakeStopped_.store(true, std::memory_order_release);
  // A kept session keeps its subscriptions, so that the broker holds what
  // comes while this instance is away and hands it over on its return.
  if (settings_.persistentSession) return true;
  std::size_t asked = 0;
  std::unique_lock clientLock(clientMu_);
  for (const auto& f : filters_) {
    const std::string filter = subscribedFilter(f, settings_.shareGroup);
    if (mosquitto_unsubscribe(client_.get(), nullptr, filter.c_str()) == MOSQ_ERR_SUCCESS) ++asked;
  }
  clientLock.unlock();
  std::unique_lock lock(intakeMu_);
  return intakeChanged_.wait_until(lock, deadline, [&] { return unsubscribed_ >= asked; });
}

void BrokerClient::onUnsubscribe(mosquitto*, void* self, int) {
  auto* client = static_cast<BrokerClient*>(self);
  std::lock_guard lock(client->intakeMu_);
  ++client->unsubscribed_;
  client->intakeChanged_.notify_all();
}

bool BrokerClient::waitForPublications(Clock::time_point deadline) const {
  std::unique_lock lock(drainedMu_);
  return drained_.wait_until(lock, deadline, [this] { return unfinishedPublications() == 0; });
}

int BrokerClient::socket() const {
  std::lock_guard lock(clientMu_);
  return mosquitto_socket(client_.get());
}

}  // namespace tarnvale::mqtt
