// The mail relay comes and goes while unacknowledged pushes give up and raise
// alerts: the service keeps running, and every alert is either sent or
// logged as failed.
#include <fmt/format.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixture.h"
#include "support/stack_guard.h"

namespace tarnvale::testing {
namespace {

using MailRelayFlap = FaultTest;

constexpr int kRounds = 6;
constexpr int kPushesPerRound = 4;

std::string deviceOf(int n) { return fmt::format("F{:02}", n); }
std::string pushTopic(int n) { return fmt::format("local/devid/{}/cmd/file/fib/content", deviceOf(n)); }

struct Outcomes {
  int sent = 0;
  int failed = 0;   // the mail worker's line for the push task's alert
  int dropped = 0;  // refused by a full mail queue
  int total() const { return sent + failed + dropped; }
};

Outcomes outcomesIn(const std::string& log) {
  Outcomes o;
  o.sent = countOccurrences(log, "/cmd/file/fib/content send mail successfully");
  for (const auto& line : linesStartingWith(log, "error ")) {
    if (line.find(".syncKeldevFile() ") != std::string::npos && line.find("keldev updates") == std::string::npos) {
      ++o.failed;
    }
  }
  o.dropped = countOccurrences(log, "alert dropped, the mail queue is full");
  return o;
}

TEST_F(MailRelayFlap, EveryAlertIsSentOrLoggedAsFailed) {
  std::vector<std::string> ids;
  for (int i = 0; i < kRounds * kPushesPerRound; ++i) ids.push_back(deviceOf(i));
  addDevices(ids);
  ASSERT_NO_FATAL_FAILURE(startService(5));  // debug: a sent alert has its line

  // The relay comes back before each even round's pushes and goes away
  // while each odd round's pushes are still trying (they give up about
  // three seconds after the report).
  StoppedServer relay("smtp");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) {
      ASSERT_TRUE(relay.restart());
    }
    for (int k = 0; k < kPushesPerRound; ++k) {
      const int n = round * kPushesPerRound + k;
      device_->publish(fmt::format("local/devid/{}/report/file/fib/md5", deviceOf(n)), "stale", 0);
    }
    if (round % 2 == 1) {
      ASSERT_TRUE(relay.stop());
    }
    const int expected = (round + 1) * kPushesPerRound;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (outcomesIn(service_->stderrText()).total() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(outcomesIn(service_->stderrText()).total(), expected) << service_->stderrText().substr(0, 6000);
  }
  ASSERT_TRUE(relay.restart());

  const std::string log = service_->stderrText();
  const Outcomes o = outcomesIn(log);
  EXPECT_EQ(o.total(), kRounds * kPushesPerRound);
  EXPECT_GT(o.sent, 0);
  EXPECT_GT(o.failed, 0);
  // Each alert logged as sent reached the relay.
  std::set<std::string> mailed;
  ASSERT_TRUE(mail_->awaitSessionsClosed(30s));
  for (const auto& m : mail_->newMails()) {
    for (const auto& id : ids) {
      if (m.raw.find(fmt::format("local下的{}聚合配置同步错误", id)) != std::string::npos) mailed.insert(id);
    }
  }
  for (int n = 0; n < kRounds * kPushesPerRound; ++n) {
    if (log.find(pushTopic(n) + " send mail successfully") != std::string::npos) {
      EXPECT_TRUE(mailed.count(deviceOf(n))) << deviceOf(n);
    }
  }
  EXPECT_EQ(bootCode(deviceOf(0)), 1);
  EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace tarnvale::testing
