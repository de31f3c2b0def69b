// Alert windows end to end: a device that keeps booting unregistered costs
// one mail at once and one count when its window ends, while other devices'
// alerts still go out at once. The service runs on real time here: the
// tests assert what is mailed, never when.
#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

constexpr const char* kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

std::string subjectFor(const std::string& devId) {
  return fmt::format("\r\nSubject: 设备上线: local下的{}未授权注册\r\n", devId);
}

// The mails whose subject names `devId`, in arrival order.
std::vector<std::string> mailsFor(const std::vector<SpooledMail>& mails, const std::string& devId) {
  std::vector<std::string> out;
  for (const auto& m : mails) {
    if (m.raw.find(subjectFor(devId)) != std::string::npos) out.push_back(m.raw);
  }
  return out;
}

bool hasSuppressed(const std::string& raw, int count) {
  return raw.find(fmt::format("\r\nSuppressed: {}\r\n", count)) != std::string::npos;
}

class AlertFlood : public ServiceTest {
 protected:
  // Boots `devId` (unregistered) `times` and waits for every reply.
  void bootUnregistered(const std::string& devId, int times) {
    const std::string topic = "local/devid/" + devId + "/notify/boot";
    for (int i = 0; i < times; ++i) device_->publish(topic, bootPayload(kUuid, "dev_boot"));
    ASSERT_EQ(device_->waitForTopic(topic + "/reply", times, 30s).size(), static_cast<std::size_t>(times)) << devId;
  }
};

class AlertWindows : public AlertFlood {
 protected:
  static void SetUpTestSuite() {
    extraConfig_ = R"("alerts":{"quietSeconds":4})";
    ServiceTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ServiceTest::TearDownTestSuite();
    extraConfig_.clear();
  }
};

TEST_F(AlertWindows, AFloodCostsOneMailAndOneCountWhileOtherDevicesGetThrough) {
  bootUnregistered("Z1", 20);
  bootUnregistered("Z2", 1);
  // Z1's first mail, Z2's mail, then Z1's count when its window ends.
  ASSERT_TRUE(waitForLog("send mail successfully", 30s, 3));
  const auto mails = mail_->newMails();
  ASSERT_EQ(mails.size(), 3U);
  const auto z1 = mailsFor(mails, "Z1");
  const auto z2 = mailsFor(mails, "Z2");
  ASSERT_EQ(z1.size(), 2U);
  ASSERT_EQ(z2.size(), 1U);
  EXPECT_EQ(z1[0].find("Suppressed:"), std::string::npos) << z1[0];
  EXPECT_TRUE(hasSuppressed(z1[1], 19)) << z1[1];
  EXPECT_EQ(z2[0].find("Suppressed:"), std::string::npos) << z2[0];
  // Z2 did not wait for Z1's window.
  EXPECT_EQ(mailsFor({mails[0], mails[1]}, "Z2").size(), 1U);
  // The count follows the timestamp line.
  EXPECT_NE(z1[1].find("\r\nFrom: tarnvale\r\nTimestamp: "), std::string::npos);
  const auto ts = z1[1].find("\r\nTimestamp: ");
  EXPECT_EQ(z1[1].find("\r\n", ts + 2), z1[1].find("\r\nSuppressed: 19\r\n"));
}

using AlertsWithoutWindows = AlertFlood;

TEST_F(AlertsWithoutWindows, EveryAlertIsMailed) {
  bootUnregistered("Z3", 20);
  ASSERT_TRUE(waitForLog("send mail successfully", 60s, 20));
  const auto mails = mail_->newMails();
  EXPECT_EQ(mails.size(), 20U);
  EXPECT_EQ(mailsFor(mails, "Z3").size(), 20U);
  for (const auto& m : mails) EXPECT_EQ(m.raw.find("Suppressed:"), std::string::npos);
}

// Windows of an hour: only a reload or the stop ends them within a test.
class LongAlertWindows : public AlertFlood {
 protected:
  static void SetUpTestSuite() {
    extraConfig_ = R"("alerts":{"quietSeconds":3600})";
    ServiceTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ServiceTest::TearDownTestSuite();
    extraConfig_.clear();
  }
  void reloadWith(const std::string& alerts, int reloadsBefore) {
    writeServiceConfig(stackConfig(6).substr(0, stackConfig(6).size() - 1) + "," + alerts + "}");
    service_->signal(SIGHUP);
    ASSERT_TRUE(waitForLog("reload: ", 20s, reloadsBefore + 1));
  }
};

TEST_F(LongAlertWindows, AReloadToZeroMailsTheOpenCountsAndThenEveryAlert) {
  bootUnregistered("Z6", 3);
  ASSERT_TRUE(waitForLog("send mail successfully", 30s, 1));
  reloadWith(R"("alerts":{"quietSeconds":0})", 0);
  ASSERT_TRUE(waitForLog("send mail successfully", 30s, 2));
  device_->clear();
  bootUnregistered("Z6", 2);
  ASSERT_TRUE(waitForLog("send mail successfully", 30s, 4));
  const auto z6 = mailsFor(mail_->newMails(), "Z6");
  ASSERT_EQ(z6.size(), 4U);
  EXPECT_TRUE(hasSuppressed(z6[1], 2)) << z6[1];
  for (const std::size_t i : {0U, 2U, 3U}) EXPECT_EQ(z6[i].find("Suppressed:"), std::string::npos) << z6[i];
  reloadWith(R"("alerts":{"quietSeconds":3600})", 1);
}

TEST_F(LongAlertWindows, TheStopMailsTheOpenCounts) {
  bootUnregistered("Z5", 5);
  ASSERT_TRUE(waitForLog("send mail successfully", 30s, 1));
  service_->signal(SIGTERM);
  ASSERT_EQ(service_->waitExit(30s), 0);
  const auto z5 = mailsFor(mail_->newMails(), "Z5");
  ASSERT_EQ(z5.size(), 2U);
  EXPECT_TRUE(hasSuppressed(z5[1], 4)) << z5[1];
}

}  // namespace
}  // namespace tarnvale::testing
