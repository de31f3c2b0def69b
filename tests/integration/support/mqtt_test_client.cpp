#include "support/mqtt_test_client.h"

#include <mqtt/async_client.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "support/test_env.h"

namespace tarnvale::testing {
namespace {
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
}  // namespace

struct MqttTestClient::Impl {
  explicit Impl(const Options& o) : client("tcp://" + o.host + ":" + std::to_string(o.port), o.clientId) {}

  ::mqtt::async_client client;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<ReceivedMessage> messages;  // guarded by mu
};

MqttTestClient::MqttTestClient(Options options) : impl_(std::make_unique<Impl>(options)) {
  impl_->client.set_message_callback([impl = impl_.get()](::mqtt::const_message_ptr m) {
    {
      std::lock_guard lock(impl->mu);
      impl->messages.push_back({m->get_topic(), m->to_string(), m->get_qos(), m->is_retained()});
    }
    impl->changed.notify_all();
  });
  ::mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_user_name(options.username);
  opts.set_password(options.password);
  try {
    if (!impl_->client.connect(opts)->wait_for(kAnswerTimeout)) throw std::runtime_error("no CONNACK");
  } catch (const std::exception& e) {
    throw std::runtime_error("test client " + options.clientId + " cannot connect: " + e.what());
  }
}

MqttTestClient::Options MqttTestClient::deviceAccount(const std::string& clientId) {
  return Options{clientId, env("TARNVALE_TEST_DEVICE_USER"), env("TARNVALE_TEST_DEVICE_PASS")};
}

MqttTestClient::~MqttTestClient() {
  try {
    impl_->client.disconnect()->wait_for(kAnswerTimeout);
  } catch (const std::exception&) {
    // already gone with the broker
  }
}

void MqttTestClient::subscribe(const std::string& filter, int qos) {
  try {
    if (!impl_->client.subscribe(filter, qos)->wait_for(kAnswerTimeout)) throw std::runtime_error("no SUBACK");
  } catch (const std::exception& e) {
    throw std::runtime_error("subscribe " + filter + ": " + e.what());
  }
}

void MqttTestClient::publish(const std::string& topic, const std::string& payload, int qos) {
  try {
    if (!impl_->client.publish(topic, payload.data(), payload.size(), qos, false)->wait_for(kAnswerTimeout)) {
      throw std::runtime_error("not acknowledged");
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("publish " + topic + ": " + e.what());
  }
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
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->messages); });
}

bool MqttTestClient::waitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
  return waitUntil([n](const std::vector<ReceivedMessage>& m) { return m.size() >= n; }, timeout);
}

}  // namespace tarnvale::testing
