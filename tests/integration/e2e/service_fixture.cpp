#include "service_fixture.h"

#include <fmt/format.h>

#include <csignal>
#include <thread>

#include "support/test_env.h"

namespace tarnvale::testing {

void ServiceTest::SetUpTestSuite() {
  db_ = std::make_unique<MariadbAdmin>();
  mail_ = std::make_unique<MailSpool>(env("TARNVALE_TEST_MAIL_DIR"));
  std::string config = stackConfig(6);
  if (!extraConfig_.empty()) config = config.substr(0, config.size() - 1) + "," + extraConfig_ + "}";
  writeServiceConfig(config);
  service_ = std::make_unique<Process>(std::vector<std::string>{serviceBinary()});
  ASSERT_TRUE(service_->waitForStderr("Connected\n", 30s)) << service_->stderrText();
  // The subscriptions are made right after "Connected" without waiting for
  // the broker's answer: a boot that is answered shows they are in place.
  device_ =
      std::make_unique<TestDevice>("e2e-device", std::vector<std::string>{"+/+/+/notify/boot/reply", "+/+/+/cmd/#"});
  db_->exec("DELETE FROM devices");
  db_->exec("INSERT INTO devices (dev_id, apply_from) VALUES ('warmup', 'cloud')");
  for (int i = 0; i < 50; ++i) {
    device_->publish("local/devid/warmup/notify/boot", bootPayload("00000000-0000-0000-0000-000000000001", "dev_boot"));
    if (!device_->waitForTopic("local/devid/warmup/notify/boot/reply", 1, 200ms).empty()) break;
  }
}

void ServiceTest::TearDownTestSuite() {
  device_.reset();
  if (service_) {
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->waitExit(20s), 0);
    for (const char* name : {"TARNVALE_TEST_MQTT_PASS", "TARNVALE_TEST_MAIL_PASS", "TARNVALE_TEST_DB_PASS"}) {
      EXPECT_EQ(service_->stderrText().find(env(name)), std::string::npos) << name;
      EXPECT_EQ(service_->stdoutText().find(env(name)), std::string::npos) << name;
    }
  }
  service_.reset();
  db_.reset();
  mail_.reset();
}

void ServiceTest::SetUp() {
  ASSERT_TRUE(service_ && service_->running()) << (service_ ? service_->stderrText() : "");
  db_->exec("DELETE FROM devices");
  db_->exec("DELETE FROM boot_msgs");
  mail_->mark();
  device_->clear();
  logMark_ = service_->stderrText().size();
}

std::string ServiceTest::newLog() const { return service_->stderrText().substr(logMark_); }

bool ServiceTest::waitForLog(const std::string& needle, std::chrono::milliseconds timeout, int count) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (countOccurrences(newLog(), needle) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void ServiceTest::addDevice(const std::string& devId, const std::string& applyFrom, const std::string& fib,
                            const std::string& nat, const std::string& firewall) {
  const auto doc = [this](const std::string& text) { return text.empty() ? std::string("NULL") : db_->quote(text); };
  db_->exec(fmt::format(
      "INSERT INTO devices (dev_id, area, apply_from, kel, fib, nat, firewall) VALUES ({}, 'local', {}, {}, {}, {}, "
      "{})",
      db_->quote(devId), db_->quote(applyFrom), db_->quote("{\"k\":1}"), doc(fib), doc(nat), doc(firewall)));
  db_->exec(
      fmt::format("UPDATE devices SET kel_md5 = MD5(COALESCE(kel, '')), kelmdm_md5 = MD5(COALESCE(kelmdm, '')), "
                  "kelnet_md5 = MD5(COALESCE(kelnet, '')), keldev_md5 = MD5(COALESCE(keldev, '')), "
                  "fib_md5 = MD5(COALESCE(fib, '')), nat_md5 = MD5(COALESCE(nat, '')), "
                  "firewall_md5 = MD5(COALESCE(firewall, '')) WHERE dev_id = {}",
                  db_->quote(devId)));
}

void ServiceTest::addBootRow(const std::string& devId, const std::string& uuidText) {
  db_->exec(fmt::format("INSERT INTO boot_msgs (dev_id, uuid, updated_at) VALUES ({}, {}, NOW())", db_->quote(devId),
                        db_->quote(uuidText)));
}

std::string ServiceTest::column(const std::string& devId, const std::string& name) {
  const auto cell =
      db_->scalar(fmt::format("SELECT {} FROM devices WHERE dev_id = {} ORDER BY id LIMIT 1", name, db_->quote(devId)));
  return cell.value_or("<NULL>");
}

std::string ServiceTest::bootPayload(const std::string& uuid, const std::string& cmd) {
  return fmt::format(R"({{"uuid":"{}","timestamp":1700000000,"role":"device","cmd":"{}",)"
                     R"("data":{{"id":"x","sw_versions":[{{"name":"os","version":"1.2"}}]}}}})",
                     uuid, cmd);
}

}  // namespace tarnvale::testing
