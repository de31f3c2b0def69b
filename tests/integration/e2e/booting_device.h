#pragma once
// A device of its own account on the test's broker that boots and counts
// the service's replies by boot UUID.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "shipped_broker.h"
#include "support/mqtt_test_client.h"

namespace tarnvale::testing {

class BootingDevice {
 public:
  // Subscribes to its own boot reply topic (area "local", devid).
  explicit BootingDevice(const BrokerAccount& account);

  // Publishes `n` boots (QoS 2) with UUIDs never used before; returns them.
  std::vector<std::string> boot(int n);
  // Waits until each of `uuids` has a reply; false at the deadline.
  bool awaitReplies(const std::vector<std::string>& uuids, std::chrono::milliseconds timeout) const;
  // Replies received so far, by UUID.
  std::map<std::string, int> replyCounts() const;

 private:
  std::string bootTopic_;
  MqttTestClient client_;
};

}  // namespace tarnvale::testing
