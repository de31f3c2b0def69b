// Backpressure: while the receiver says it is full the client reads nothing
// (the broker keeps the messages), it keeps its connection however long the
// pause lasts, and once the receiver has room every message arrives once.
#include <algorithm>
#include <atomic>
#include <set>
#include <string>

#include "broker_fixture.h"
#include "support/mqtt_test_client.h"
#include "support/process.h"

namespace tarnvale::mqtt::testing {
namespace {

using tarnvale::testing::countOccurrences;
using tarnvale::testing::MqttTestClient;

class BackpressureTest : public BrokerTest {
 protected:
  BackpressureTest() {
    setIntakeGate([this] { return full_.load(); });
  }
  // Publishes `n` QoS 2 boots "bp-<i>" as a device.
  void publishBoots(MqttTestClient& device, int n) {
    for (int i = 0; i < n; ++i) device.publish(kRoutes[1].sample, "bp-" + std::to_string(i), 2);
  }
  // True when each of the `n` boots arrived exactly once.
  bool eachArrivedOnce(int n, std::chrono::milliseconds timeout) {
    const auto isBoot = [](const Delivery& d) { return d.slot == 1 && d.payload.starts_with("bp-"); };
    recorder_.waitUntil([&](const std::vector<Delivery>& d) { return std::ranges::count_if(d, isBoot) >= n; }, timeout);
    std::multiset<std::string> seen;
    for (const auto& d : recorder_.all()) {
      if (isBoot(d)) seen.insert(d.payload);
    }
    for (int i = 0; i < n; ++i) {
      if (seen.count("bp-" + std::to_string(i)) != 1) return false;
    }
    return seen.size() == static_cast<std::size_t>(n);
  }
  std::atomic<bool> full_{false};
};

TEST_F(BackpressureTest, NothingIsReadWhileFullAndEverythingOnceAfter) {
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  awaitSubscriptions();
  full_ = true;
  MqttTestClient device(MqttTestClient::deviceAccount("bp"));
  publishBoots(device, 50);
  // Well inside the longest pause (5 s): the client has read none of them.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(recorder_.all().empty());
  full_ = false;
  EXPECT_TRUE(eachArrivedOnce(50, 20s));
  EXPECT_GT(metrics_.snapshot().intakePausedSeconds, 0.0);
  EXPECT_EQ(countOccurrences(logText(), "Connect lost"), 0);
}

// A pause of more than twice the keep-alive (the library's shortest, 5 s):
// the client still pings and reads the answer in time (one reading turn per
// longest pause), so the connection stands.
TEST_F(BackpressureTest, ALongPauseDoesNotCostTheConnection) {
  settings_.keepAlive = std::chrono::seconds(5);
  settings_.longestPause = 1s;
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  awaitSubscriptions();
  full_ = true;
  MqttTestClient device(MqttTestClient::deviceAccount("bp-long"));
  publishBoots(device, 20);
  std::this_thread::sleep_for(12s);
  full_ = false;
  EXPECT_TRUE(eachArrivedOnce(20, 20s));
  EXPECT_EQ(countOccurrences(logText(), "Connect lost"), 0) << logText();
  EXPECT_EQ(countOccurrences(logText(), kConnected), 1);
}

}  // namespace
}  // namespace tarnvale::mqtt::testing
