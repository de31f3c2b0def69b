/*
 * Runs one service process for a whole suite and gives each test a clean view of it. The suite's
 * set-up writes the configuration, starts the service, waits for its connection and warms it up;
 * the set-up of each test then empties the tables and marks the mail spool and the log, so that
 * later checks see only what the test itself caused. The tear-down stops the service and searches
 * its complete output for passwords.
 */
#include "service_fixture.h"

#include <fmt/format.h>

#include <csignal>
#include <thread>

#include "support/device_rows.h"
#include "support/test_env.h"
#include "support/warm_up.h"

namespace tarnvale::testing {

void ServiceTest::SetUpTestSuite() {
  db_ = std::make_unique<MariadbAdmin>();
  mail_ = std::make_unique<MailSpool>(env("TARNVALE_TEST_MAIL_DIR"));
  std::string config = stackConfig(6);
  // Drops the closing brace and puts it back behind the extra keys: {"a":1} with "b":2 becomes
  // {"a":1,"b":2}. The text from stackConfig must therefore end in its brace.
  if (!extraConfig_.empty()) config = config.substr(0, config.size() - 1) + "," + extraConfig_ + "}";
  writeServiceConfig(config);
  service_ = std::make_unique<Process>(std::vector<std::string>{serviceBinary()});
  ASSERT_TRUE(service_->waitForStderr("Connected\n", 30s)) << service_->stderrText();
  device_ =
      std::make_unique<TestDevice>("e2e-device", std::vector<std::string>{"+/+/+/notify/boot/reply", "+/+/+/cmd/#"});
  db_->exec("DELETE FROM devices");
  ASSERT_TRUE(warmUp(*device_, *db_, 50)) << service_->stderrText();
}

void ServiceTest::TearDownTestSuite() {
  device_.reset();
  // There is no service if the set-up failed before starting it.
  if (service_) {
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->waitExit(20s), 0);
    expectNoStackPassword(service_->stderrText());
    expectNoStackPassword(service_->stdoutText());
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

// Counts afresh from the test's mark every 20 ms, so matches logged before the call count too.
// Returns false once the time is up.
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
  // An empty text becomes a bare SQL NULL; anything else is quoted.
  const auto doc = [this](const std::string& text) { return text.empty() ? std::string("NULL") : db_->quote(text); };
  db_->exec(fmt::format(
      "INSERT INTO devices (dev_id, area, apply_from, kel, fib, nat, firewall) VALUES ({}, 'local', {}, {}, {}, {}, "
      "{})",
      db_->quote(devId), db_->quote(applyFrom), db_->quote("{\"k\":1}"), doc(fib), doc(nat), doc(firewall)));
  // Works on the stored row, so it has to follow the insert.
  matchStoredDigests(*db_, "dev_id = " + db_->quote(devId));
}

void ServiceTest::addBootRow(const std::string& devId, const std::string& uuidText) {
  db_->exec(fmt::format("INSERT INTO boot_msgs (dev_id, uuid, updated_at) VALUES ({}, {}, NOW())", db_->quote(devId),
                        db_->quote(uuidText)));
}

std::string ServiceTest::bootPayload(const std::string& uuid, const std::string& cmd) {
  return fmt::format(R"({{"uuid":"{}","timestamp":1700000000,"role":"device","cmd":"{}",)"
                     R"("data":{{"id":"x","sw_versions":[{{"name":"os","version":"1.2"}}]}}}})",
                     uuid, cmd);
}

}  // namespace tarnvale::testing
