// Shared subscriptions under the shipped broker settings. mosquitto 2.0
// applies its ACL file when it delivers a message, never to SUBSCRIBE: a
// device could join any share group, and the broker would hand it its turn
// of the group's messages and drop them, since the device may not read
// them. The shipped share guard plugin refuses such a SUBSCRIBE to every
// account but the service's, so the group's name need not be secret.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "booting_device.h"
#include "shipped_broker.h"
#include "support/mariadb_admin.h"
#include "support/mqtt_test_client.h"
#include "support/process.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;

const BrokerAccount kSecondInstance{"tvsvc2", "second-pw"};
const BrokerAccount kBooter{"shgb1", "booter-pw"};
const BrokerAccount kIntruder{"shgi1", "intruder-pw"};
constexpr int kSubackRefused = 0x80;
constexpr const char* kReplyLine = "/notify/boot/reply {";

// A group name nobody guesses: no protection once a device learns it.
std::string randomGroup() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", random(), random(), random(), random());
}

class ShareGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec(fmt::format("DELETE FROM devices WHERE dev_id = '{}'", kBooter.user));
    db_.exec(
        fmt::format("INSERT INTO devices (dev_id, area, apply_from) VALUES ('{}', 'local', 'cloud')", kBooter.user));
  }
  void TearDown() override {
    broker_.reset();
    db_.exec(fmt::format("DELETE FROM devices WHERE dev_id = '{}'", kBooter.user));
    db_.exec(fmt::format("DELETE FROM boot_msgs WHERE dev_id = '{}'", kBooter.user));
    std::remove("/etc/tarnvale.json");
  }

  void startBroker(ShippedBroker::ShareGuard guard) {
    broker_ = std::make_unique<ShippedBroker>(std::vector{stackServiceAccount(), kSecondInstance},
                                              std::vector{kBooter, kIntruder}, guard);
  }

  // Waits until the broker has logged the intruder's leaving, so that no
  // later boot can be handed to its share.
  bool awaitIntruderGone(std::size_t mark) const {
    const std::string line = fmt::format("Client {} disconnected", kIntruder.user);
    for (int i = 0; i < 200; ++i) {
      if (broker_->log().find(line, mark) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  MariadbAdmin db_;
  std::unique_ptr<ShippedBroker> broker_;
};

// What the plugin closes: without it the broker grants the subscription,
// even in a group of a name nobody guesses, and the boots handed to the
// device are lost.
TEST_F(ShareGroup, WithoutTheGuardADeviceThatNamesTheGroupTakesItsTurnOfTheBoots) {
  startBroker(ShippedBroker::ShareGuard::LeftOut);
  const std::string group = randomGroup();
  auto service = broker_->startService(stackServiceAccount(), {{"shareGroup", group}});
  BootingDevice booter(kBooter);
  std::vector<std::string> uuids;
  const auto mark = broker_->log().size();
  {
    MqttTestClient intruder(ShippedBroker::client(kIntruder));
    EXPECT_EQ(intruder.subscribe(fmt::format("$share/{}/+/+/+/notify/boot", group), 2), 2);
    // Each boot is handed to a member of the group before the broker
    // completes its QoS 2 exchange, so all ten while the device is in it.
    uuids = booter.boot(10);
  }
  ASSERT_TRUE(awaitIntruderGone(mark)) << broker_->log();
  // One instance answers one device's boots in their order: once this
  // boot's reply is in, so are the replies to every earlier boot it got.
  const auto last = booter.boot(1);
  ASSERT_TRUE(booter.awaitReplies(last, 20s)) << service->stderrText();

  auto counts = booter.replyCounts();
  int answered = 0;
  for (const auto& u : uuids) {
    EXPECT_LE(counts[u], 1) << u;
    answered += counts[u];
  }
  EXPECT_LT(answered, 10) << "the broker handed the device none of the boots";
}

// Two instances, each on an account of its own, share a group of the most
// guessable name. Whatever a device subscribes, it joins no group, takes
// nothing, and every boot is answered once.
TEST_F(ShareGroup, ADeviceJoinsNoGroupAndEveryBootIsAnsweredOnce) {
  startBroker(ShippedBroker::ShareGuard::Loaded);
  const std::string group = "tarnvale";
  const BrokerAccount first = stackServiceAccount();
  auto one = broker_->startService(first, {{"clientId", "tarnvale-1"}, {"shareGroup", group}});
  auto two = broker_->startService(kSecondInstance, {{"clientId", "tarnvale-2"}, {"shareGroup", group}});
  BootingDevice booter(kBooter);

  struct Case {
    std::string filter;
    bool refused;
  };
  const std::vector<Case> cases = {
      // The service's own filter and group.
      {fmt::format("$share/{}/+/+/+/notify/boot", group), true},
      {fmt::format("$share/{}/#", group), true},
      {"$share/anything/#", true},
      {fmt::format("$share/{}/+/+/+/notify/boot", first.user), true},
      {fmt::format("$share/{}/+/+/+/notify/boot", kSecondInstance.user), true},
      // Not shared: granted by the ACL file, which then delivers nothing.
      {"+/+/+/notify/boot", false},
      {"#", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const auto mark = broker_->log().size();
    MqttTestClient intruder(ShippedBroker::client(kIntruder));
    if (c.refused) {
      EXPECT_EQ(intruder.subscribe(c.filter, 2), kSubackRefused);
      EXPECT_NE(broker_->log().find(fmt::format("share guard: refused {} to {}", c.filter, kIntruder.user), mark),
                std::string::npos)
          << broker_->log();
    } else {
      EXPECT_EQ(intruder.subscribe(c.filter, 2), 2);
    }
    const auto uuids = booter.boot(10);
    ASSERT_TRUE(booter.awaitReplies(uuids, 20s)) << one->stderrText() << two->stderrText();
    EXPECT_EQ(intruder.receivedCount(), 0u);
  }

  const auto counts = booter.replyCounts();
  EXPECT_EQ(counts.size(), 10 * cases.size());
  for (const auto& [uuid, replies] : counts) EXPECT_EQ(replies, 1) << uuid;
  // Both shared subscriptions were granted: each instance took its turn.
  for (const auto* instance : {one.get(), two.get()}) {
    const std::string log = instance->stderrText();
    EXPECT_GT(countOccurrences(log, kReplyLine), 0) << log;
    EXPECT_EQ(countOccurrences(log, " Connected\n"), 1) << log;
    EXPECT_EQ(countOccurrences(log, "Connect lost"), 0) << log;
  }
  // Each instance connected under its own account's name, and the plugin
  // refused none of its subscriptions.
  for (const auto& user : {first.user, kSecondInstance.user}) {
    EXPECT_NE(broker_->log().find(fmt::format(" as {} (", user)), std::string::npos) << broker_->log();
    EXPECT_EQ(broker_->log().find(fmt::format(" to {}\n", user)), std::string::npos) << broker_->log();
  }
}

}  // namespace
}  // namespace tarnvale::testing
