// The broker ACL shipped in deploy/: with one account per device, a device
// cannot speak for another. A broker of the test's own runs the shipped
// settings and ACL (shipped_broker.h), beside the stack's.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "shipped_broker.h"
#include "support/device_rows.h"
#include "support/mariadb_admin.h"
#include "support/mqtt_test_client.h"
#include "support/process.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kVictim = "aclv1";
constexpr const char* kOther = "acla1";
const BrokerAccount kVictimAccount{kVictim, "victim-pw"};
const BrokerAccount kOtherAccount{kOther, "other-pw"};

class DeviceAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ =
        std::make_unique<ShippedBroker>(std::vector{stackServiceAccount()}, std::vector{kVictimAccount, kOtherAccount});
    victim_ = std::make_unique<MqttTestClient>(ShippedBroker::client(kVictimAccount));

    db_.exec(fmt::format("DELETE FROM devices WHERE dev_id IN ('{}', '{}')", kVictim, kOther));
    db_.exec(
        fmt::format("INSERT INTO devices (dev_id, area, apply_from, fib, nat) VALUES "
                    "('{}', 'local', 'cloud', '{{\"routes\":[]}}', '{{}}')",
                    kVictim));
    matchStoredDigests(db_, fmt::format("dev_id = '{}'", kVictim));

    service_ = broker_->startService(stackServiceAccount());
  }
  void TearDown() override {
    service_.reset();
    victim_.reset();
    broker_.reset();
    db_.exec(fmt::format("DELETE FROM devices WHERE dev_id IN ('{}', '{}')", kVictim, kOther));
    std::remove("/etc/tarnvale.json");
  }

  static std::string report(const std::string& doc, const std::string& content) {
    return fmt::format(R"({{"uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","cmd":"config","data":{{"configs":[)"
                       R"({{"name":"{}","content":{}}}]}}}})",
                       doc, content);
  }

  MariadbAdmin db_;
  std::unique_ptr<ShippedBroker> broker_;
  std::unique_ptr<MqttTestClient> victim_;
  std::unique_ptr<Process> service_;
};

TEST_F(DeviceAcl, ADeviceCannotReportForAnother) {
  const std::string topic = fmt::format("local/devid/{}/report/config", kVictim);
  MqttTestClient other(ShippedBroker::client(kOtherAccount));
  // Denied by the broker: acknowledged, then dropped.
  other.publish(topic, report("fib.json", R"("{\"routes\":[666]}")"), 1);
  // The victim's own report, after it: once it is stored, the other's would
  // have been handled before it.
  victim_->publish(topic, report("nat.json", R"("{\"rules\":[]}")"), 1);
  std::string nat;
  for (int i = 0; i < 200 && nat != R"({"rules":[]})"; ++i) {
    std::this_thread::sleep_for(100ms);
    nat = deviceColumn(db_, kVictim, "nat");
  }
  ASSERT_EQ(nat, R"({"rules":[]})") << service_->stderrText();
  EXPECT_EQ(deviceColumn(db_, kVictim, "fib"), R"({"routes":[]})");
  EXPECT_EQ(mismatchedDigests(db_), 0);
  // One report reached the service: the victim's.
  const std::string log = service_->stderrText();
  const std::string saved = fmt::format("{} config saved", kVictim);
  EXPECT_NE(log.find(saved), std::string::npos) << log;
  EXPECT_EQ(log.find(saved, log.find(saved) + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace tarnvale::testing
