// A lost connection: the client reconnects by itself, the loop does
// nothing, subscriptions are made again, and publications made meanwhile
// are delivered once the client is back.
#include <string>
#include <string_view>

#include "broker_fixture.h"
#include "mqtt/broker_task.h"
#include "mqtt/pub.h"
#include "support/log_file.h"
#include "support/mqtt_test_client.h"
#include "support/process.h"

namespace tarnvale::mqtt::testing {
namespace {

using tarnvale::testing::countOccurrences;
using tarnvale::testing::MqttTestClient;
using tarnvale::testing::nthOffset;
using tarnvale::testing::ReceivedMessage;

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
  EXPECT_TRUE(client().isConnected());
  // Retained, so that the test can subscribe whenever it likes after the
  // restart (the broker keeps no state across it).
  pub(client(), outageTopic, 2, true, std::string_view("sent during the outage"));
  mark("published during the outage");
  stack("start-one mosquitto");

  ASSERT_TRUE(waitForLog(kConnected, 60s, 2)) << "no automatic reconnection";
  ASSERT_TRUE(client().waitForPublications(std::chrono::steady_clock::now() + 20s))
      << "publications still unfinished after the reconnection";
  EXPECT_TRUE(client().isConnected());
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
  // Between the loss and the new connection only the client's own attempts
  // (the log's function field tells them from the loop's).
  const auto between = text.substr(lost, reconnected - lost);
  EXPECT_GE(countOccurrences(between, ".reconnectUntilBack() connecting 127.0.0.1:1883"), 1);
  EXPECT_EQ(countOccurrences(between, ".connectOnce()"), 0);
  EXPECT_EQ(countOccurrences(between, "error"), 0);
  EXPECT_EQ(countOccurrences(text, ".connectOnce()"), 1) << "the loop made the first connection only";
}

}  // namespace
}  // namespace tarnvale::mqtt::testing
