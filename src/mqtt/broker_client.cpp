#include "mqtt/broker_client.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "logging/logger.h"
#include "mqtt/library.h"

namespace tarnvale::mqtt {
namespace {

// How long one turn of the network loop may wait for traffic before it looks
// at its stop request again. A publication from another thread, and the
// stop, wake it at once.
constexpr int kLoopTurnMs = 100;
// While no connection stands the thread waits for its next attempt, and
// looks up this often to show it is alive.
constexpr auto kIdleTurn = std::chrono::seconds(1);

// While reading is paused, how often the thread writes and looks again.
constexpr auto kPausedTurn = std::chrono::milliseconds(10);

// How long the destructor lets a DISCONNECT go out.
constexpr auto kDisconnectGrace = std::chrono::seconds(1);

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

Result<MosquittoHandle> newHandle(const ClientSettings& settings) {
  initMosquittoLibrary();
  errno = 0;
  MosquittoHandle client(mosquitto_new(settings.clientId.c_str(), !settings.persistentSession, nullptr));
  if (!client) {
    return {nullptr, Error(errno == EINVAL ? "invalid client identifier" : "out of memory")};
  }
  if (auto err = configure(client.get(), settings)) return {nullptr, err};
  return {std::move(client), std::nullopt};
}

}  // namespace

void MosquittoDelete::operator()(mosquitto* client) const noexcept { mosquitto_destroy(client); }

Result<std::unique_ptr<BrokerClient>> BrokerClient::create(ClientSettings settings, std::vector<TopicFilter> filters,
                                                           Sink sink, Clock& clock, metrics::Metrics& metrics) {
  auto [client, err] = newHandle(settings);
  if (err) return {nullptr, err};
  std::unique_ptr<BrokerClient> made(
      new BrokerClient(std::move(settings), std::move(filters), std::move(sink), clock, metrics, std::move(client)));
  return {std::move(made), std::nullopt};
}

Result<std::unique_ptr<BrokerClient>> initMQTT(ClientSettings settings, std::vector<TopicFilter> filters,
                                               BrokerClient::Sink sink, Clock& clock, metrics::Metrics& metrics) {
  auto created = BrokerClient::create(std::move(settings), std::move(filters), std::move(sink), clock, metrics);
  if (created.error) return {nullptr, Error("cannot create the MQTT client: " + created.error->text())};
  return created;
}

BrokerClient::BrokerClient(ClientSettings settings, std::vector<TopicFilter> filters, Sink sink, Clock& clock,
                           metrics::Metrics& metrics, MosquittoHandle client)
    : settings_(std::move(settings)),
      hostPort_(brokerHostPort(settings_)),
      clock_(clock),
      metrics_(metrics),
      intake_(std::move(filters), settings_.shareGroup, std::move(sink), settings_.maxPayloadBytes, clock),
      ledger_(clock),
      schedule_(clock.now(), settings_.connectPeriod, settings_.reconnectFirst, settings_.reconnectLongest),
      lastTurn_(clock.now().time_since_epoch().count()) {
  attachCallbacks(client.get());
  client_ = std::move(client);
}

void BrokerClient::start() {
  if (network_.joinable()) return;
  // The grid of first attempts starts now.
  schedule_ =
      ConnectSchedule(clock_.now(), settings_.connectPeriod, settings_.reconnectFirst, settings_.reconnectLongest);
  turned();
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
  mosquitto_log_callback_set(client, &BrokerClient::onLog);
}

BrokerClient::~BrokerClient() { disconnect(); }

void BrokerClient::disconnect() {
  if (network_.joinable()) {
    network_.request_stop();
    requestChanged_.notify_all();
    wake_.signal();
    network_.join();
  }
  {
    // Later publications never reach the library: nothing would send them.
    std::lock_guard lock(clientMu_);
    handleConnected_ = false;
  }
  closeConnection();
}

// The network thread is gone: nothing else drives the library any more.
void BrokerClient::closeConnection() {
  if (mosquitto_disconnect(client_.get()) != MOSQ_ERR_SUCCESS) return;
  const auto until = clock_.now() + kDisconnectGrace;
  while (clock_.now() < until && mosquitto_loop(client_.get(), kLoopTurnMs, 1) == MOSQ_ERR_SUCCESS) {
  }
}

bool BrokerClient::stopConnecting(Clock::time_point deadline) {
  std::unique_lock lock(requestMu_);
  connectingStopped_ = true;
  requestChanged_.notify_all();
  // An attempt under way ends within one turn of the network loop; a
  // client that has connected goes on as it is. A thread held up inside
  // the library (a name lookup) is not waited for beyond the deadline.
  const auto taken = [this] { return everConnected_ || attemptsEnded_; };
  const bool done = !network_.joinable() || clock_.waitUntil(lock, requestChanged_, {}, deadline, taken);
  TV_INFO("<-ctx.Done(),mqtt exit");
  return done;
}

void BrokerClient::turned() { lastTurn_.store(clock_.now().time_since_epoch().count(), std::memory_order_relaxed); }

void BrokerClient::runNetwork(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    turned();
    if (handleConnected_) {
      const int rc = intakePaused() ? serveWithoutReading(stop) : serveConnected();
      if (rc != MOSQ_ERR_SUCCESS) lost(rc);
      continue;
    }
    if (!awaitAttempt(stop)) continue;
    TV_INFO("connecting {}", hostPort_);
    schedule_.attemptStarted(clock_.now());
    if (!attempt(stop)) schedule_.attemptFailed(clock_.now());
  }
  std::lock_guard lock(requestMu_);
  attemptsEnded_ = true;
  requestChanged_.notify_all();
}

void BrokerClient::lost(int rc) {
  up_.store(false, std::memory_order_release);
  metrics_.brokerConnected(false);
  TV_WARN("Connect lost: {}", libraryErrorReason(rc, errno));
  if (!settings_.persistentSession) renewSession();
  {
    std::lock_guard lock(clientMu_);
    handleConnected_ = false;
  }
  schedule_.lost(clock_.now());
}

// Backpressure: while the receiver is full, the broker keeps what it has
// for this client (QoS 1 and 2 within its queue limit) and nothing it
// delivered is dropped here. Every stretch without reading ends after the
// longest pause with one normal turn, so that the answer to the keep-alive
// ping is read in time and the connection stands.
bool BrokerClient::intakePaused() {
  const bool full = intakeFull_ && intakeFull_(heldByLibrary_.bytes());
  const auto now = clock_.now();
  if (!full) {
    if (pausedSince_) metrics_.intakePaused(now - *pausedSince_);
    pausedSince_.reset();
    return false;
  }
  if (!pausedSince_) {
    pausedSince_ = now;
    pauseTurnSince_ = now;
  }
  if (now - pauseTurnSince_ >= settings_.longestPause) {
    pauseTurnSince_ = now;
    return false;
  }
  return true;
}

// One turn on a standing connection. The library's own loop also waits on a
// wake-up pipe of its own, which it writes one byte to for every packet it
// queues and reads back one byte a turn: for each acknowledgement the
// network thread queues while reading, another turn and another read. This
// turn waits on the broker's socket and the wake signal, and writes what
// the library queued in the same turn; other threads signal only while it
// waits.
int BrokerClient::serveConnected() {
  mosquitto* client = client_.get();
  const int sock = mosquitto_socket(client);
  if (sock < 0) return MOSQ_ERR_NO_CONN;
  // Set before looking at the queue: a publication queued after the look
  // sees it and signals.
  waiting_.store(1);
  std::array<pollfd, 2> fds{
      {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0}, {wake_.fd(), POLLIN, 0}}};
  const int ready = ::poll(fds.data(), wake_.fd() >= 0 ? 2 : 1, kLoopTurnMs);
  waiting_.store(0);
  if (ready < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
  if (ready > 0 && (fds[1].revents & POLLIN) != 0) wake_.clear();
  int rc = MOSQ_ERR_SUCCESS;
  if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) rc = mosquitto_loop_read(client, 1);
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(client)) rc = mosquitto_loop_write(client, 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client);
  return rc;
}

// One turn that writes what is queued and keeps the connection's timers,
// and reads nothing.
int BrokerClient::serveWithoutReading(const std::stop_token& stop) {
  int rc = MOSQ_ERR_SUCCESS;
  if (mosquitto_want_write(client_.get())) rc = mosquitto_loop_write(client_.get(), 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(client_.get());
  std::unique_lock lock(requestMu_);
  clock_.waitUntil(lock, requestChanged_, stop, clock_.now() + kPausedTurn, [] { return false; });
  return rc;
}

// Waits until the next attempt is due; false when a stop request, or the end
// of the attempts of a client that never connected, came first. Wakes at
// least every idle turn, so that the thread shows it is alive.
bool BrokerClient::awaitAttempt(const std::stop_token& stop) {
  std::unique_lock lock(requestMu_);
  const auto ended = [this] { return connectingStopped_ && !everConnected_; };
  if (ended()) {
    attemptsEnded_ = true;
    requestChanged_.notify_all();
    clock_.waitUntil(lock, requestChanged_, stop, clock_.now() + kIdleTurn, [] { return false; });
    return false;
  }
  const auto due = schedule_.nextAttempt();
  clock_.waitUntil(lock, requestChanged_, stop, std::min(due, clock_.now() + kIdleTurn), ended);
  return !stop.stop_requested() && !ended() && clock_.now() >= due;
}

bool BrokerClient::attemptAbandoned(const std::stop_token& stop) {
  if (stop.stop_requested()) return true;
  std::lock_guard lock(requestMu_);
  return connectingStopped_ && !everConnected_;
}

// One connection attempt, driven to its outcome: the broker's CONNACK, an
// error of the socket, the connect time-out, or a stop.
bool BrokerClient::attempt(const std::stop_token& stop) {
  connack_.reset();
  const auto deadline = clock_.now() + settings_.connectTimeout;
  int rc = mosquitto_connect_async(client_.get(), settings_.host.c_str(), settings_.port,
                                   static_cast<int>(settings_.keepAlive.count()));
  int savedErrno = errno;
  limitReceiveBuffer(mosquitto_socket(client_.get()));
  bool fellBackTo31 = false;
  bool abandoned = false;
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
    } else if (clock_.now() >= deadline) {
      reason = "time-out";
    } else if (attemptAbandoned(stop)) {
      abandoned = true;
      reason = "client stopped";
    } else {
      turned();
      rc = mosquitto_loop(client_.get(), kLoopTurnMs, 1);
      savedErrno = errno;
    }
  }
  if (fellBackTo31) mosquitto_int_option(client_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // An attempt abandoned for a stop is no failure to report.
  if (!abandoned && failures_.shouldReport(reason)) TV_WARN("connect failed: {}", reason);
  return false;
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
  ledger_.sessionLost();
  heldByLibrary_.clear();
  old = std::exchange(client_, std::move(fresh));
  handleConnected_ = false;
  reportHeldBytes();
}

// Under clientMu_, with a connected handle.
std::optional<int> BrokerClient::handOver(const Publication& publication) {
  int id = 0;
  const int rc =
      mosquitto_publish(client_.get(), &id, publication.topic.c_str(), static_cast<int>(publication.bytes.size()),
                        publication.bytes.data(), publication.qos, publication.retained);
  // A QoS 1 or 2 message is kept by the library even while the connection
  // is down; it goes out once the client has reconnected.
  if (rc == MOSQ_ERR_SUCCESS || (rc == MOSQ_ERR_NO_CONN && publication.qos > 0)) return id;
  TV_ERROR("publish on {} failed: {}", publication.topic, mosquitto_strerror(rc));
  return std::nullopt;
}

void BrokerClient::onConnect(mosquitto*, void* self, int code) {
  auto* client = static_cast<BrokerClient*>(self);
  client->connack_ = code;
  if (code == 0) client->connected();
}

// Runs after every successful connection, the first and each reconnection.
void BrokerClient::connected() {
  {
    std::lock_guard lock(requestMu_);
    everConnected_ = true;
  }
  schedule_.connected();
  // Set before the line is written, so that whoever sees "Connected" finds
  // the client connected.
  connected_.store(true, std::memory_order_release);
  connections_.fetch_add(1, std::memory_order_acq_rel);
  up_.store(true, std::memory_order_release);
  metrics_.brokerConnected(true);
  TV_INFO("Connected");
  {
    std::lock_guard lock(clientMu_);
    handleConnected_ = true;
    ledger_.handOverKept([this](const Publication& p) { return handOver(p); });
  }
  reportHeldBytes();
  intake_.subscribe(client_.get());
}

void BrokerClient::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* client = static_cast<BrokerClient*>(self);
  if (message->qos == 2) client->heldByLibrary_.delivered(message->mid);
  client->intake_.deliver(*message);
}

// The library reads, in one turn, as many packets as it holds messages in
// flight, and under a backlog of QoS 2 messages it holds many: with the
// socket's receive buffer small, a turn takes in a bounded number of bytes,
// and the intake is asked again before the next.
void BrokerClient::limitReceiveBuffer(int sock) {
  if (sock < 0) return;
  constexpr int kReceiveBufferBytes = 256 * 1024;
  ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
}

void BrokerClient::onLog(mosquitto* client, void* self, int level, const char* text) {
  if (level == MOSQ_LOG_DEBUG) {
    static_cast<BrokerClient*>(self)->heldByLibrary_.logged(text);
    return;
  }
  noteTlsLog(client, level, text);
}

void BrokerClient::onPublish(mosquitto*, void* self, int messageId) {
  auto* client = static_cast<BrokerClient*>(self);
  client->ledger_.completed(messageId);
  client->reportHeldBytes();
}

void BrokerClient::reportHeldBytes() { metrics_.setHeldBytes(metrics::HeldBytes::Outgoing, ledger_.heldBytes()); }

bool BrokerClient::publish(const std::string& topic, int qos, bool retained, const std::string& bytes) {
  if (ledger_.unfinished() >= settings_.maxBuffered) {
    TV_ERROR("publish on {} failed: {} publications are waiting for the broker", topic, settings_.maxBuffered);
    return false;
  }
  // One publication larger than the bound still goes when nothing is held.
  if (const std::size_t held = ledger_.heldBytes();
      held > 0 && held + topic.size() + bytes.size() > settings_.maxBufferedBytes) {
    TV_ERROR("publish on {} failed: {} bytes of publications are waiting for the broker", topic, held);
    return false;
  }
  Publication publication = ledger_.make(topic, qos, retained, bytes);
  std::lock_guard lock(clientMu_);
  if (handleConnected_) {
    const bool handed = ledger_.handOver(std::move(publication), [this](const Publication& p) { return handOver(p); });
    // The network thread writes it: at once if it waits, else at the end
    // of the turn under way. A read-modify-write, not a plain load: it
    // orders the packet queued above before the look, as the network
    // thread's store orders its look at the queue after it.
    if (waiting_.fetch_add(0) != 0) wake_.signal();
    reportHeldBytes();
    return handed;
  }
  if (qos > 0) {
    ledger_.keepForConnection(std::move(publication));
    reportHeldBytes();
    return true;
  }
  TV_ERROR("publish on {} failed: {}", topic, mosquitto_strerror(MOSQ_ERR_NO_CONN));
  return false;
}

bool BrokerClient::stopIntake(Clock::time_point deadline) {
  intake_.markStopped();
  // A kept session keeps its subscriptions, so that the broker holds what
  // comes while this instance is away and hands it over on its return.
  if (settings_.persistentSession) return true;
  std::size_t asked = 0;
  {
    std::lock_guard lock(clientMu_);
    asked = intake_.unsubscribe(client_.get());
  }
  return intake_.awaitUnsubscribed(asked, deadline);
}

void BrokerClient::onUnsubscribe(mosquitto*, void* self, int) {
  static_cast<BrokerClient*>(self)->intake_.unsubscribed();
}

int BrokerClient::socket() const {
  std::lock_guard lock(clientMu_);
  return mosquitto_socket(client_.get());
}

}  // namespace tarnvale::mqtt
