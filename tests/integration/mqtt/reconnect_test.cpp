// A lost connection: the client reconnects by itself, the loop does
// nothing, subscriptions are made again, and publications made meanwhile
// are delivered once the client is back.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "broker_fixture.h"
#include "mqtt/pub.h"
#include "support/log_capture.h"
#include "support/mqtt_test_client.h"
#include "support/process.h"
#include "support/release_holding_proxy.h"

namespace tarnvale::mqtt::testing {
namespace {

using tarnvale::testing::countOccurrences;
using tarnvale::testing::MqttTestClient;
using tarnvale::testing::nthOffset;
using tarnvale::testing::ReceivedMessage;
using tarnvale::testing::ReleaseHoldingProxy;

class ReconnectTest : public BrokerTest {
 protected:
  ~ReconnectTest() override { stack("start-one mosquitto"); }  // whatever happened, leave the broker up
};

TEST_F(ReconnectTest, BrokerRestartIsRecoveredByTheClientItself) {
  const std::string outageTopic = "test/outage/" + std::to_string(::getpid());
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  awaitSubscriptions();

  stack("stop-one mosquitto");
  ASSERT_TRUE(waitForLog("Connect lost: ", 15s));
  // The client counts as connected while the library reconnects: the loop
  // leaves it alone and pub hands messages over for later.
  EXPECT_TRUE(client().hasConnected());
  // Retained, so that the test can subscribe whenever it likes after the
  // restart (the broker keeps no state across it).
  pub(client(), outageTopic, 2, true, std::string_view("sent during the outage"));
  mark("published during the outage");
  stack("start-one mosquitto");

  ASSERT_TRUE(waitForLog(kConnected, 60s, 2)) << "no automatic reconnection";
  ASSERT_TRUE(client().waitForPublications(std::chrono::steady_clock::now() + 20s))
      << "publications still unfinished after the reconnection";
  EXPECT_TRUE(client().hasConnected());
  awaitSubscriptions();  // made again after the reconnection

  MqttTestClient reader(MqttTestClient::deviceAccount("reader"));
  reader.subscribe(outageTopic, 2);
  EXPECT_TRUE(reader.waitUntil(
      [&](const std::vector<ReceivedMessage>& got) {
        for (const auto& m : got) {
          if (m.topic == outageTopic && m.payload == "\"sent during the outage\"") return true;
        }
        return false;
      },
      20s));
  reader.publish(outageTopic, "", 2);  // clears the retained message

  const auto text = logText();
  EXPECT_EQ(countOccurrences(text, "Connect lost: "), 1);
  EXPECT_EQ(countOccurrences(text, "mqtt is not connected"), 0);
  const auto lost = nthOffset(text, "Connect lost: ");
  const auto published = nthOffset(text, "test: published during the outage");
  const auto reconnected = nthOffset(text, kConnected, 2);
  EXPECT_LT(lost, published);
  EXPECT_LT(published, reconnected);
  // Between the loss and the new connection only the back-off's attempts.
  const auto between = text.substr(lost, reconnected - lost);
  EXPECT_GE(countOccurrences(between, "connecting 127.0.0.1:1883"), 1);
  EXPECT_EQ(countOccurrences(between, "error"), 0);
}

// The connection is lost while the client holds a QoS 2 message it has
// acknowledged (PUBREC) but the broker never released (PUBREL). The new
// clean session numbers its messages from 1 again; none of them may be
// swallowed by the old message that had the same id.
TEST_F(ReconnectTest, AMessageNeverReleasedDoesNotTakeTheNewSessionsPlace) {
  ReleaseHoldingProxy proxy(1883);
  useBroker("127.0.0.1", proxy.port());
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  awaitSubscriptions();

  MqttTestClient device(MqttTestClient::deviceAccount("held"));
  const char* bootTopic = kRoutes[1].sample;
  proxy.holdReleases(true);
  device.publish(bootTopic, "held", 2);
  const auto until = Clock::now() + 10s;
  while (proxy.heldReleases() == 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(proxy.heldReleases(), 1);
  proxy.holdReleases(false);
  proxy.cutAll();
  ASSERT_TRUE(waitForLog(kConnected, 30s, 2));
  awaitSubscriptions();

  constexpr int kBoots = 50;
  for (int i = 0; i < kBoots; ++i) device.publish(bootTopic, "new-" + std::to_string(i), 2);
  const auto isNew = [](const Delivery& d) { return d.slot == 1 && d.payload.starts_with("new-"); };
  recorder_.waitUntil([&](const std::vector<Delivery>& d) { return std::ranges::count_if(d, isNew) >= kBoots; }, 20s);
  std::map<std::string, int> times;
  for (const auto& d : recorder_.all()) {
    if (isNew(d)) ++times[d.payload];
  }
  for (int i = 0; i < kBoots; ++i) EXPECT_EQ(times["new-" + std::to_string(i)], 1) << "new-" << i;
}

}  // namespace
}  // namespace tarnvale::mqtt::testing
