// The seven subscriptions: each message reaches the handler bound to its
// filter, one at a time, and nothing else reaches a handler.
#include <set>
#include <string>

#include "broker_fixture.h"
#include "support/mqtt_test_client.h"
#include "support/process.h"

namespace tarnvale::mqtt::testing {
namespace {

using tarnvale::testing::countOccurrences;
using tarnvale::testing::MqttTestClient;

TEST_F(BrokerTest, EachFilterDeliversToItsHandler) {
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  // Being connected does not yet mean being subscribed: the broker drops a message published
  // before a matching filter is in place, and the count below would never be reached.
  awaitSubscriptions();

  MqttTestClient device(MqttTestClient::deviceAccount("device-T1"));
  // Not covered by any filter: the broker delivers them to nobody.
  device.publish("local/aggid/T2/notify/network/modem/revision", "aggid-modem", 2);
  device.publish("local/devid/T1/notify/unmatched", "unmatched", 2);
  device.publish("local/devid/T1/notify/boot/reply", "reply", 2);
  for (int slot = 0; slot < kRouteCount; ++slot) {
    // The payload carries the route's index, so slot 3's sample is sent as "slot-3" and the checks
    // below can tie each delivery to its handler.
    device.publish(kRoutes[slot].sample, "slot-" + std::to_string(slot), kRoutes[slot].qos);
  }
  ASSERT_TRUE(recorder_.waitForCount(kRouteCount, 10s));

  const auto got = recorder_.all();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kRouteCount));
  std::set<int> slots;
  for (const auto& d : got) {
    SCOPED_TRACE(d.topic);
    // Fatal, because the slot indexes kRoutes on the next line.
    ASSERT_GE(d.slot, 0);
    EXPECT_EQ(d.topic, kRoutes[d.slot].sample);
    EXPECT_EQ(d.payload, "slot-" + std::to_string(d.slot));
    slots.insert(d.slot);
  }
  // The total alone would hide a swap: of seven messages, one doubled on slot 2 and one lost on
  // slot 5 still count seven, but leave six distinct slots.
  EXPECT_EQ(slots.size(), static_cast<std::size_t>(kRouteCount)) << "one message on each filter";
  const auto text = logText();
  EXPECT_EQ(countOccurrences(text, "Received message:"), 0) << "nothing unmatched reached the client";
  EXPECT_EQ(countOccurrences(text, "aggid-modem"), 0);
  EXPECT_EQ(countOccurrences(text, "unmatched"), 0);
}

TEST_F(BrokerTest, ReportConfigMd5ReachesOnlyItsOwnHandler) {
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  awaitSubscriptions();
  MqttTestClient device(MqttTestClient::deviceAccount("device-T1"));
  // This topic is the next one plus a level, so a filter matching too broadly would take both.
  device.publish("local/devid/T1/report/config/md5", "digests", 0);
  device.publish("local/devid/T1/report/config", "configs", 0);
  ASSERT_TRUE(recorder_.waitForCount(2, 10s));
  // Arrival order is left open: the payload picks the expected slot, 4 for the digests and 2 for
  // the configs.
  for (const auto& d : recorder_.all()) {
    SCOPED_TRACE(d.payload);
    EXPECT_EQ(d.slot, d.payload == "digests" ? 4 : 2);
  }
}

}  // namespace
}  // namespace tarnvale::mqtt::testing
