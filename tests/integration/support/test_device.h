#pragma once
// A device on the local broker for end-to-end tests: the device account,
// subscribed to what the service sends, with waits by topic or predicate.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/mqtt_test_client.h"

namespace tarnvale::testing {

class TestDevice {
 public:
  // Connects as TARNVALE_TEST_DEVICE_USER and subscribes to `filters` (QoS 2).
  TestDevice(const std::string& clientId, const std::vector<std::string>& filters);

  // Publishes and waits until the broker has taken the message.
  void publish(const std::string& topic, const std::string& payload, int qos = 2);

  // Waits until `count` messages received since the last clear() satisfy
  // `match`; returns those that do (possibly fewer, at the deadline).
  std::vector<ReceivedMessage> waitFor(const std::function<bool(const ReceivedMessage&)>& match, std::size_t count,
                                       std::chrono::milliseconds timeout);
  std::vector<ReceivedMessage> waitForTopic(const std::string& topic, std::size_t count,
                                            std::chrono::milliseconds timeout);
  // What arrived since the last clear(), after waiting `settle` for stragglers.
  std::vector<ReceivedMessage> received(std::chrono::milliseconds settle = std::chrono::milliseconds(0));
  void clear();

 private:
  MqttTestClient client_;
  std::size_t start_ = 0;  // messages before this index belong to earlier tests
};

}  // namespace tarnvale::testing
