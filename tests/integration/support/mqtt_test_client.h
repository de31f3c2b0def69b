#pragma once
// A small MQTT client for tests, standing in for a device (or any other
// party on the broker): connects with a given account, subscribes, publishes
// and records what it receives. Built on libmosquitto; the header stays free
// of the library.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnvale::testing {

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

class MqttTestClient {
 public:
  struct Options {
    std::string clientId;
    std::string username;
    std::string password;
    std::string host = "127.0.0.1";
    int port = 1883;
    // false: asks the broker to keep the session, as a service instance
    // with mqtt.persistentSession does.
    bool cleanSession = true;
  };

  // Connects; throws std::runtime_error on failure.
  explicit MqttTestClient(Options options);
  // The device account of the local stack (TARNVALE_TEST_DEVICE_*).
  static Options deviceAccount(const std::string& clientId);

  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Both wait for the broker's answer; throw std::runtime_error on failure.
  // subscribe returns the QoS the broker granted (0x80: refused).
  int subscribe(const std::string& filter, int qos);
  void publish(const std::string& topic, const std::string& payload, int qos);

  std::vector<ReceivedMessage> received() const;
  std::size_t receivedCount() const;
  // Waits until `done` holds for what has been received; false on time-out.
  bool waitUntil(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                 std::chrono::milliseconds timeout) const;
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnvale::testing
