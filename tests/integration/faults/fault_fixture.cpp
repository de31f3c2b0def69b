/*
 * Gives each fault test an emptied device table and boot log, a freshly started service process
 * and an MQTT device to talk to it. Tests insert their devices, start the service, then send boots
 * and judge the outcome by replies, log text and database rows. Starting needs the database handle
 * that set-up creates, and booting needs the device client that starting connects. Teardown stops
 * the service and checks its exit status and output.
 */
#include "fault_fixture.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/device_rows.h"
#include "support/test_env.h"
#include "support/warm_up.h"

namespace tarnvale::testing {

void FaultTest::SetUp() {
  db_ = std::make_unique<MariadbAdmin>();
  mail_ = std::make_unique<MailSpool>(env("TARNVALE_TEST_MAIL_DIR"));
  db_->exec("DELETE FROM devices");
  db_->exec("DELETE FROM boot_msgs");
  mail_->mark();
}

void FaultTest::TearDown() {
  device_.reset();
  // A service that a test already killed or stopped skips the exit check, but its output is still
  // checked below. A stop that outlasts 30 s fails too, since an empty status is not equal to 0.
  if (service_ && service_->running()) {
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->waitExit(30s), 0) << service_->stderrText().substr(0, 4000);
  }
  if (service_) {
    // For a look at what the service said under a fault, passed or not.
    if (const char* dir = std::getenv("TARNVALE_TEST_KEEP_LOGS")) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::ofstream(fmt::format("{}/{}.{}.log", dir, info->test_suite_name(), info->name())) << service_->stderrText();
    }
    expectNoStackPassword(service_->stderrText());
    expectNoStackPassword(service_->stdoutText());
  }
  service_.reset();
}

void FaultTest::startService(int logLevel) {
  writeServiceConfig(stackConfig(logLevel));
  service_ = std::make_unique<Process>(std::vector<std::string>{serviceBinary()});
  // "Connected" is an info line; below that level the warm-up boot alone
  // tells that the service is up.
  if (logLevel >= 4) {
    ASSERT_TRUE(service_->waitForStderr("Connected\n", 30s)) << service_->stderrText();
  }
  // A client the test connected beforehand is kept, along with the replies it holds.
  if (!device_) device_ = connectDevice("fault-device");
  ASSERT_TRUE(warmUp(*device_, *db_, 150)) << service_->stderrText();
}

std::unique_ptr<TestDevice> FaultTest::connectDevice(const std::string& clientId) {
  return std::make_unique<TestDevice>(clientId, std::vector<std::string>{"+/+/+/notify/boot/reply", "+/+/+/cmd/#"});
}

void FaultTest::addDevices(const std::vector<std::string>& ids, const std::string& applyFrom) {
  // Without rows the statement would end at VALUES, which is a syntax error.
  if (ids.empty()) return;
  std::string values;
  for (const auto& id : ids) {
    values += fmt::format("{}({}, 'local', {}, '{{\"k\":1}}', '{{\"routes\":[]}}', '{{}}', '{{\"rules\":[1]}}')",
                          values.empty() ? "" : ",", db_->quote(id), db_->quote(applyFrom));
  }
  db_->exec("INSERT INTO devices (dev_id, area, apply_from, kel, fib, nat, firewall) VALUES " + values);
  // Runs after the insert because the statement above sets the documents but no digests.
  matchStoredDigests(*db_);
}

std::string FaultTest::bootPayload(const std::string& uuid) {
  return fmt::format(R"({{"uuid":"{}","timestamp":1700000000,"role":"device","cmd":"dev_boot"}})", uuid);
}

std::string FaultTest::uuidOf(int n) { return fmt::format("6ba7b810-9dad-11d1-80b4-{:012}", n); }

bool FaultTest::waitForLog(const std::string& needle, std::chrono::milliseconds timeout, int count) const {
  return service_->waitForStderr(needle, timeout, count);
}

long FaultTest::residentKb() const {
  std::ifstream in(fmt::format("/proc/{}/status", service_->pid()));
  std::string line;
  while (std::getline(in, line)) {
    // The number is padded with blanks, which stol skips, and it stops at the unit: "VmRSS:   5120
    // kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int FaultTest::bootCode(const std::string& devId, std::chrono::milliseconds timeout) {
  // The serial counts up from 900000, so the first UUID ends in 000000900001, clear of the low
  // numbers tests pass to uuidOf themselves.
  const std::string uuid = uuidOf(++bootSerial_);
  const std::string topic = fmt::format("local/devid/{}/notify/boot", devId);
  device_->publish(topic, bootPayload(uuid));
  const auto replies = device_->waitFor(
      [&](const ReceivedMessage& m) {
        // Matching the UUID as well as the topic keeps a late reply to an earlier, timed-out boot
        // from being taken for this one.
        return m.topic == topic + "/reply" && m.payload.find(uuid) != std::string::npos;
      },
      1, timeout);
  if (replies.empty()) return -1;
  const auto at = replies[0].payload.find("\"code\":");
  // Skips the 7 characters of the key, so "code":4 yields 4; a reply without a code gives -1, just
  // like no reply.
  return at == std::string::npos ? -1 : std::stoi(replies[0].payload.substr(at + 7));
}

std::vector<std::string> linesStartingWith(const std::string& log, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the line's start, so a prefix further
    // along is ignored.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

}  // namespace tarnvale::testing
