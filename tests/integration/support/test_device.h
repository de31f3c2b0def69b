#pragma once
// A device on the local broker, for end-to-end tests: publishes as the
// device account and records what the service sends back.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mqtt {
class async_client;
}

namespace tarnvale::testing {

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

class TestDevice {
 public:
  // Connects as TARNVALE_TEST_DEVICE_USER and subscribes to `filters` (QoS 2).
  TestDevice(const std::string& clientId, const std::vector<std::string>& filters);
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  // Publishes and waits until the broker has taken the message.
  void publish(const std::string& topic, const std::string& payload, int qos = 2);

  // Waits until `count` received messages satisfy `match`; returns all
  // received messages that do (possibly fewer, at the deadline).
  std::vector<ReceivedMessage> waitFor(const std::function<bool(const ReceivedMessage&)>& match, std::size_t count,
                                       std::chrono::milliseconds timeout);
  std::vector<ReceivedMessage> waitForTopic(const std::string& topic, std::size_t count,
                                            std::chrono::milliseconds timeout);
  // Everything received so far (after draining what is queued).
  std::vector<ReceivedMessage> received(std::chrono::milliseconds settle = std::chrono::milliseconds(0));
  void clear();

 private:
  void drain(std::chrono::milliseconds wait);

  std::unique_ptr<::mqtt::async_client> client_;
  std::vector<ReceivedMessage> received_;
};

}  // namespace tarnvale::testing
