// The mail worker's alert windows on a fake clock, mailing through the
// stack's relay: the window ends when the clock says so, and the counters
// tell what became of each alert.
#include "mail/alert_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/builtin.h"
#include "metrics/metrics.h"
#include "support/fake_clock.h"
#include "support/mail_spool.h"
#include "support/test_env.h"

namespace tarnvale::mail {
namespace {
using namespace std::chrono_literals;
using testing::MailSpool;

Alert bootAlert(const std::string& devId) {
  return {"local/devid/" + devId + "/notify/boot", "dev_boot", "设备上线: %s下的%s未授权注册", devId};
}

// Waits (in real time, as a time-out only) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class AlertQueueWindows : public ::testing::Test {
 protected:
  void SetUp() override { spool_.mark(); }
  std::unique_ptr<Sender> relay() const {
    return std::make_unique<SmtpSender>(SenderSettings{testing::env("TARNVALE_TEST_MAIL_USER"),
                                                       testing::env("TARNVALE_TEST_MAIL_PASS"),
                                                       std::string(config::smtpHost()),
                                                       config::kSmtpPort,
                                                       {},
                                                       config::alertRecipients()},
                                        systemClock());
  }
  std::uint64_t sent() const { return metrics_.snapshot().mailsSent; }

  MailSpool spool_{testing::env("TARNVALE_TEST_MAIL_DIR")};
  metrics::Metrics metrics_;
  testing::FakeClock clock_;
};

TEST_F(AlertQueueWindows, TheClockEndsTheWindowWithOneCountedMail) {
  AlertQueue queue(relay(), metrics_, clock_, 60s);
  queue.start();
  for (int i = 0; i < 5; ++i) queue.raise(bootAlert("D1"));
  queue.raise(bootAlert("D2"));
  ASSERT_TRUE(eventually([this] { return sent() == 2; }));
  auto s = metrics_.snapshot();
  EXPECT_EQ(s.alertsMailed, 2U);
  EXPECT_EQ(s.alertsSuppressed, 4U);
  EXPECT_EQ(s.alertsDropped, 0U);

  clock_.advance(59s);
  queue.raise(bootAlert("D1"));  // still in the window
  clock_.advance(1s);
  ASSERT_TRUE(eventually([this] { return sent() == 3; }));
  const auto mails = spool_.newMails();
  ASSERT_EQ(mails.size(), 3U);
  EXPECT_NE(mails[2].raw.find("D1\r\n\r\nFrom: tarnvale\r\nTimestamp: "), std::string::npos) << mails[2].raw;
  EXPECT_NE(mails[2].raw.find("\r\nSuppressed: 5\r\n"), std::string::npos) << mails[2].raw;

  // The summary opened a window that ends empty: D1's next alert is mailed.
  clock_.advance(60s);
  queue.raise(bootAlert("D1"));
  ASSERT_TRUE(eventually([this] { return sent() == 4; }));
  s = metrics_.snapshot();
  EXPECT_EQ(s.alertsMailed, 3U);
  EXPECT_EQ(s.alertsSuppressed, 5U);
}

TEST_F(AlertQueueWindows, AFullQueueDropsTheFirstAlertButNotItsCount) {
  AlertQueue queue(relay(), metrics_, clock_, 10s, /*capacity=*/0);
  queue.start();
  // The worker settles into its wait first: the window opened below must
  // still wake it, though the dropped alert queues nothing.
  std::this_thread::sleep_for(100ms);
  queue.raise(bootAlert("D3"));
  queue.raise(bootAlert("D3"));
  queue.raise(bootAlert("D3"));
  auto s = metrics_.snapshot();
  EXPECT_EQ(s.alertsDropped, 1U);
  EXPECT_EQ(s.alertsSuppressed, 2U);
  EXPECT_EQ(s.alertsMailed, 0U);
  clock_.advance(10s);
  ASSERT_TRUE(eventually([this] { return sent() == 1; }));
  const auto mails = spool_.newMails();
  ASSERT_EQ(mails.size(), 1U);
  EXPECT_NE(mails[0].raw.find("\r\nSuppressed: 2\r\n"), std::string::npos) << mails[0].raw;
}

TEST_F(AlertQueueWindows, TheDrainMailsTheOpenCounts) {
  {
    AlertQueue queue(relay(), metrics_, clock_, 3600s);
    queue.start();
    for (int i = 0; i < 3; ++i) queue.raise(bootAlert("D4"));
    ASSERT_TRUE(eventually([this] { return sent() == 1; }));
  }  // drains
  EXPECT_EQ(sent(), 2U);
  const auto mails = spool_.newMails();
  ASSERT_EQ(mails.size(), 2U);
  EXPECT_NE(mails[1].raw.find("\r\nSuppressed: 2\r\n"), std::string::npos) << mails[1].raw;
}

TEST_F(AlertQueueWindows, AReloadedPeriodAppliesToTheOpenWindows) {
  AlertQueue queue(relay(), metrics_, clock_, 3600s);
  queue.start();
  queue.raise(bootAlert("D5"));
  queue.raise(bootAlert("D5"));
  ASSERT_TRUE(eventually([this] { return sent() == 1; }));
  queue.setQuiet(0s);  // ends the window now, without the clock moving
  ASSERT_TRUE(eventually([this] { return sent() == 2; }));
  queue.raise(bootAlert("D5"));
  queue.raise(bootAlert("D5"));
  ASSERT_TRUE(eventually([this] { return sent() == 4; }));
  const auto mails = spool_.newMails();
  ASSERT_EQ(mails.size(), 4U);
  EXPECT_NE(mails[1].raw.find("\r\nSuppressed: 1\r\n"), std::string::npos) << mails[1].raw;
  EXPECT_EQ(metrics_.snapshot().alertsSuppressed, 1U);
}

// A body that quotes a long device list is mailed cut at 4 KiB, with the
// count of what was left out; the subject is the one composed as always.
TEST_F(AlertQueueWindows, ALongBodyIsCutWithTheCountLeftOut) {
  std::string body;
  for (int i = 0; body.size() < 20000; ++i) body += "revision-" + std::to_string(100000 + i) + "-EM06ELAR03A09M4G\n";
  std::string expected;
  for (const char c : body.substr(0, 4096)) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  expected += "\r\n[" + std::to_string(body.size() - 4096) + " bytes left out]\r\n\r\nFrom: tarnvale\r\n";
  {
    AlertQueue queue(relay(), metrics_, clock_);
    queue.start();
    queue.raise(
        {"local/devid/D7/notify/network/modem/revision", "network_modem_revision", "模组固件错误: %s下%s", body});
    ASSERT_TRUE(eventually([this] { return sent() == 1; }));
  }
  const auto mails = spool_.newMails();
  ASSERT_EQ(mails.size(), 1U);
  const std::string& raw = mails[0].raw;
  EXPECT_NE(raw.find("\r\nSubject: 模组固件错误: local下D7\r\n"), std::string::npos) << raw.substr(0, 400);
  const auto start = raw.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(raw.substr(start + 4, expected.size()), expected);
}

}  // namespace
}  // namespace tarnvale::mail
