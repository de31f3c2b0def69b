/*
 * Turns the library's asynchronous callbacks into blocking calls. The network thread runs the
 * callbacks, which record the broker's answers and messages in Impl under mu and then signal
 * changed; the caller's thread waits on that condition variable. The constructor returns only
 * after an accepting CONNACK, and subscribe() and publish() return only after their message id has
 * been acknowledged.
 */
#include "support/mqtt_test_client.h"

#include <mosquitto.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "mqtt/library.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

constexpr auto kAnswerTimeout = std::chrono::seconds(10);

std::runtime_error failure(const std::string& what, int rc) {
  return std::runtime_error(what + ": " + mosquitto_strerror(rc));
}

}  // namespace

// The library's own network thread (loop_start) drives the connection; the
// callbacks below record what the broker answered.
struct MqttTestClient::Impl {
  mosquitto* client = nullptr;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::optional<int> connack;             // guarded by mu
  std::set<int> acknowledged;             // message ids the broker completed; guarded by mu
  std::map<int, int> granted;             // QoS granted by SUBACK, by message id; guarded by mu
  std::vector<ReceivedMessage> messages;  // guarded by mu

  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu);
    // The predicate runs with mu held, so it may read the guarded fields but must not lock mu
    // again. It is checked before the first sleep, so an answer that came early is not missed.
    return changed.wait_for(lock, kAnswerTimeout, pred);
  }
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    // Signals after mu is released, so that a woken waiter does not block on it straight away.
    changed.notify_all();
  }
  bool waitForAck(int mid) {
    // Erasing both tests for the id and consumes it. An acknowledgement that arrives before the
    // caller starts waiting stays in the set until then, and a later message that reuses the id
    // cannot match an old entry.
    return waitFor([&] { return acknowledged.erase(mid) > 0; });
  }
};

MqttTestClient::MqttTestClient(Options options) : impl_(std::make_unique<Impl>()) {
  mqtt::initMosquittoLibrary();
  Impl& impl = *impl_;
  // The Impl pointer comes back to each callback as `self`; the callbacks are C function pointers,
  // so their lambdas cannot capture it.
  impl.client = mosquitto_new(options.clientId.c_str(), options.cleanSession, &impl);
  if (impl.client == nullptr) throw std::runtime_error("test client " + options.clientId + " cannot be created");
  mosquitto_int_option(impl.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(impl.client, MOSQ_OPT_TCP_NODELAY, 1);
  // An empty password is passed as null, so that CONNECT carries no password field instead of an
  // empty one.
  mosquitto_username_pw_set(impl.client, options.username.c_str(),
                            options.password.empty() ? nullptr : options.password.c_str());
  mosquitto_connect_callback_set(impl.client, [](mosquitto*, void* self, int rc) {
    auto* i = static_cast<Impl*>(self);
    i->note([&] { i->connack = rc; });
  });
  const auto acked = [](mosquitto*, void* self, int mid) {
    auto* i = static_cast<Impl*>(self);
    i->note([&] { i->acknowledged.insert(mid); });
  };
  // When this fires depends on the QoS: at 0 once the message has been sent, at 1 on PUBACK, at 2
  // on PUBCOMP. At QoS 0 publish() therefore proves nothing about the broker having received it.
  mosquitto_publish_callback_set(impl.client, acked);
  mosquitto_subscribe_callback_set(impl.client, [](mosquitto*, void* self, int mid, int count, const int* qos) {
    auto* i = static_cast<Impl*>(self);
    i->note([&] {
      // Each subscribe() sends one filter, so the first entry is enough. A filter the broker
      // refuses is acknowledged too, with the SUBACK failure code 128, which subscribe() returns
      // instead of throwing.
      i->granted[mid] = count > 0 ? qos[0] : -1;
      // Set in the same note() as the granted QoS, so whoever sees the id acknowledged also finds
      // its entry in `granted`.
      i->acknowledged.insert(mid);
    });
  });
  mosquitto_message_callback_set(impl.client, [](mosquitto*, void* self, const mosquitto_message* m) {
    auto* i = static_cast<Impl*>(self);
    const auto* bytes = static_cast<const char*>(m->payload);
    // Copies topic and payload, because the library frees the message once the callback returns.
    ReceivedMessage r{m->topic, std::string(bytes, bytes + m->payloadlen), m->qos, m->retain};
    i->note([&] { i->messages.push_back(std::move(r)); });
  });
  const std::string who = "test client " + options.clientId + " cannot connect";
  if (const int rc = mosquitto_connect(impl.client, options.host.c_str(), options.port, 30); rc != MOSQ_ERR_SUCCESS) {
    // The destructor does not run when the constructor throws, so the failure paths destroy the
    // client themselves.
    mosquitto_destroy(impl.client);
    throw failure(who, rc);
  }
  mosquitto_loop_start(impl.client);
  if (!impl.waitFor([&] { return impl.connack.has_value(); }) || *impl.connack != 0) {
    const std::string reason = impl.connack ? mosquitto_connack_string(*impl.connack) : "no CONNACK";
    mosquitto_disconnect(impl.client);
    // Forced, because without a completed connection the thread might not end by itself.
    mosquitto_loop_stop(impl.client, true);
    mosquitto_destroy(impl.client);
    throw std::runtime_error(who + ": " + reason);
  }
}

MqttTestClient::Options MqttTestClient::deviceAccount(const std::string& clientId) {
  return Options{clientId, env("TARNVALE_TEST_DEVICE_USER"), env("TARNVALE_TEST_DEVICE_PASS")};
}

MqttTestClient::~MqttTestClient() {
  // The disconnect has to come first: an unforced loop_stop joins the network thread, which ends
  // only after a requested disconnect. Destroying the client last keeps it valid for callbacks
  // still running.
  mosquitto_disconnect(impl_->client);
  mosquitto_loop_stop(impl_->client, false);
  mosquitto_destroy(impl_->client);
}

int MqttTestClient::subscribe(const std::string& filter, int qos) {
  int mid = 0;
  if (const int rc = mosquitto_subscribe(impl_->client, &mid, filter.c_str(), qos); rc != MOSQ_ERR_SUCCESS) {
    throw failure("subscribe " + filter, rc);
  }
  if (!impl_->waitForAck(mid)) throw std::runtime_error("subscribe " + filter + ": no SUBACK");
  std::lock_guard lock(impl_->mu);
  // Takes the entry out of the map, so a later SUBACK with a reused id starts fresh.
  return impl_->granted.extract(mid).mapped();
}

void MqttTestClient::publish(const std::string& topic, const std::string& payload, int qos) {
  int mid = 0;
  const int rc = mosquitto_publish(impl_->client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                   qos, false);
  if (rc != MOSQ_ERR_SUCCESS) throw failure("publish " + topic, rc);
  if (!impl_->waitForAck(mid)) throw std::runtime_error("publish " + topic + ": not acknowledged");
}

std::vector<ReceivedMessage> MqttTestClient::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

std::size_t MqttTestClient::receivedCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages.size();
}

bool MqttTestClient::waitUntil(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // `done` sees the messages since construction, not just new ones, and runs with mu held: calling
  // received() or receivedCount() from it would deadlock.
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->messages); });
}

bool MqttTestClient::waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil([n](const std::vector<ReceivedMessage>& m) { return m.size() >= n; }, timeout);
}

}  // namespace tarnvale::testing
