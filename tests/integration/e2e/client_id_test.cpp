// Under the shipped broker settings a client's id is its account name. A
// device that sends the service's client id, or its account name, gets its
// own: it neither drops the service's connection nor takes its kept
// session, and boots keep being answered.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "booting_device.h"
#include "shipped_broker.h"
#include "support/mariadb_admin.h"
#include "support/mqtt_test_client.h"
#include "support/process.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;

const BrokerAccount kBooter{"cidb1", "booter-pw"};
const BrokerAccount kIntruder{"cidi1", "intruder-pw"};

class ClientIdBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = std::make_unique<ShippedBroker>(std::vector{stackServiceAccount()}, std::vector{kBooter, kIntruder});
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

  MariadbAdmin db_;
  std::unique_ptr<ShippedBroker> broker_;
};

TEST_F(ClientIdBinding, ADeviceSendingTheServiceIdTakesNothingFromIt) {
  const std::string serviceUser = stackServiceAccount().user;
  for (const bool persistent : {false, true}) {
    SCOPED_TRACE(persistent ? "mqtt.persistentSession" : "clean session");
    const auto before = broker_->log().size();
    // The service sends its configured id, "tarnvale"; the broker names it
    // after its account.
    auto service = broker_->startService(stackServiceAccount(), {{"persistentSession", persistent}});
    EXPECT_NE(broker_->log().find(fmt::format(" as {} (", serviceUser), before), std::string::npos) << broker_->log();
    BootingDevice booter(kBooter);

    for (const std::string& id : {std::string("tarnvale"), serviceUser}) {
      SCOPED_TRACE("device sends client id " + id);
      const auto mark = broker_->log().size();
      auto options = ShippedBroker::client(kIntruder, id);
      // Asking to keep a session is how a client would take the service's.
      options.cleanSession = !persistent;
      MqttTestClient intruder(options);
      const std::string brokerLog = broker_->log().substr(mark);
      EXPECT_NE(brokerLog.find(fmt::format(" as {} (", kIntruder.user)), std::string::npos) << brokerLog;
      EXPECT_EQ(brokerLog.find("already connected, closing old connection"), std::string::npos) << brokerLog;

      // Answered while the device is connected: a service it had dropped
      // would have to reconnect first, and would log the loss.
      const auto uuids = booter.boot(5);
      ASSERT_TRUE(booter.awaitReplies(uuids, 20s)) << service->stderrText();
    }

    for (const auto& [uuid, replies] : booter.replyCounts()) EXPECT_EQ(replies, 1) << uuid;
    EXPECT_EQ(booter.replyCounts().size(), 10u);
    const std::string log = service->stderrText();
    EXPECT_EQ(countOccurrences(log, " Connected\n"), 1) << log;
    EXPECT_EQ(countOccurrences(log, "Connect lost"), 0) << log;
  }
}

}  // namespace
}  // namespace tarnvale::testing
