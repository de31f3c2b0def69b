#include "support/test_device.h"

#include <mqtt/async_client.h>

#include <algorithm>

#include "support/test_env.h"

namespace tarnvale::testing {

TestDevice::TestDevice(const std::string& clientId, const std::vector<std::string>& filters)
    : client_(std::make_unique<::mqtt::async_client>("tcp://127.0.0.1:1883", clientId,
                                                     ::mqtt::create_options(MQTTVERSION_3_1_1))) {
  auto options = ::mqtt::connect_options_builder()
                     .user_name(env("TARNVALE_TEST_DEVICE_USER"))
                     .password(env("TARNVALE_TEST_DEVICE_PASS"))
                     .clean_session(true)
                     .keep_alive_interval(std::chrono::seconds(30))
                     .finalize();
  client_->start_consuming();
  client_->connect(options)->wait();
  for (const auto& filter : filters) client_->subscribe(filter, 2)->wait();
}

TestDevice::~TestDevice() {
  try {
    client_->stop_consuming();
    client_->disconnect()->wait_for(std::chrono::seconds(2));
  } catch (const std::exception&) {
    // the broker may already be gone at the end of a test
  }
}

void TestDevice::publish(const std::string& topic, const std::string& payload, int qos) {
  client_->publish(topic, payload.data(), payload.size(), qos, false)->wait();
}

void TestDevice::drain(std::chrono::milliseconds wait) {
  ::mqtt::const_message_ptr message;
  bool first = true;
  while (first ? client_->try_consume_message_for(&message, wait) : client_->try_consume_message(&message)) {
    first = false;
    if (message) {
      received_.push_back({message->get_topic(), message->to_string(), message->get_qos(), message->is_retained()});
    }
  }
}

std::vector<ReceivedMessage> TestDevice::waitFor(const std::function<bool(const ReceivedMessage&)>& match,
                                                 std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<ReceivedMessage> matching;
  while (true) {
    matching.clear();
    std::copy_if(received_.begin(), received_.end(), std::back_inserter(matching), match);
    const auto now = std::chrono::steady_clock::now();
    if (matching.size() >= count || now >= deadline) return matching;
    drain(std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                              std::chrono::milliseconds(100)));
  }
}

std::vector<ReceivedMessage> TestDevice::waitForTopic(const std::string& topic, std::size_t count,
                                                      std::chrono::milliseconds timeout) {
  return waitFor([&topic](const ReceivedMessage& m) { return m.topic == topic; }, count, timeout);
}

std::vector<ReceivedMessage> TestDevice::received(std::chrono::milliseconds settle) {
  drain(settle);
  return received_;
}

void TestDevice::clear() {
  drain(std::chrono::milliseconds(0));
  received_.clear();
}

}  // namespace tarnvale::testing
