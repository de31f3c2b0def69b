// The mail worker's windows and stamps with a recording sender: what is
// mailed when, on fake time, without a relay.
#include "mail/alert_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.h"
#include "support/fake_clock.h"

namespace tarnvale::mail {
namespace {

using namespace std::chrono_literals;

struct Mail {
  std::string subject;
  std::string body;
};

// Keeps the mails in memory instead of sending them. The queue's worker calls Send while the test
// reads, hence the mutex; Send is const, hence the mutable members.
class RecordingSender final : public Sender {
 public:
  MaybeError Send(const std::vector<std::string>&, std::string_view subject, std::string_view body,
                  std::stop_token) const override {
    std::lock_guard lock(mu_);
    mails_.push_back({std::string(subject), std::string(body)});
    return std::nullopt;
  }
  const std::vector<std::string>& recipients() const override { return recipients_; }
  // Returns a copy made under the lock, so the caller can look through it while more mails arrive.
  std::vector<Mail> mails() const {
    std::lock_guard lock(mu_);
    return mails_;
  }

 private:
  const std::vector<std::string> recipients_{"ops@example.com"};
  mutable std::mutex mu_;
  mutable std::vector<Mail> mails_;
};

// The two places in the title are filled from the topic: local and D1 for
// local/devid/D1/notify/boot.
Alert bootAlert(const std::string& devId) {
  return {"local/devid/" + devId + "/notify/boot", "dev_boot", "设备上线: %s下的%s未授权注册", devId};
}

// Polls (in real time, as a time-out only) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // 3000 rounds of 10 ms, so about 30 s before the wait fails.
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class AlertQueueTest : public ::testing::Test {
 protected:
  AlertQueueTest() {
    auto sender = std::make_unique<RecordingSender>();
    // The queue takes ownership of the sender; this pointer is kept for reading the mails and is
    // valid as long as the queue is.
    sender_ = sender.get();
    queue_ = std::make_unique<AlertQueue>(std::move(sender), metrics_, clock_, 60s);
  }
  std::size_t mailed() const { return sender_->mails().size(); }

  metrics::Metrics metrics_;
  testing::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2031) / 3 / 14) + 12h};
  RecordingSender* sender_ = nullptr;
  // Declared last and so destroyed first, while the metrics and the clock it was given still
  // exist.
  std::unique_ptr<AlertQueue> queue_;
};

TEST_F(AlertQueueTest, NothingIsMailedBeforeStart) {
  queue_->raise(bootAlert("D1"));
  // Real time, to give a worker that wrongly runs already a chance to send.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mailed(), 0U);
  queue_->start();
  ASSERT_TRUE(eventually([this] { return mailed() == 1; }));
}

TEST_F(AlertQueueTest, RepeatsInTheWindowGoOutAsOneCountStampedWithTheClocksTime) {
  queue_->start();
  // The first D1 alert is mailed at once and the other four are held back; D2 has a window of its
  // own. That makes two mails and four suppressed.
  for (int i = 0; i < 5; ++i) queue_->raise(bootAlert("D1"));
  queue_->raise(bootAlert("D2"));
  ASSERT_TRUE(eventually([this] { return mailed() == 2; }));
  EXPECT_EQ(metrics_.snapshot().alertsSuppressed, 4U);

  clock_.advance(59s);
  queue_->raise(bootAlert("D1"));  // still in the window
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mailed(), 2U);
  // The full 60 s have now passed, so the window closes and its summary goes out: the four repeats
  // and the one raised at 59 s make five.
  clock_.advance(1s);
  ASSERT_TRUE(eventually([this] { return mailed() == 3; }));
  const Mail summary = sender_->mails()[2];
  EXPECT_EQ(summary.subject, "设备上线: local下的D1未授权注册");
  EXPECT_NE(summary.body.find("Suppressed: 5\n"), std::string::npos) << summary.body;
  // The fake wall clock, a minute on: the stamp is local time of that moment.
  EXPECT_NE(summary.body.find("Timestamp: 2031-03-1"), std::string::npos) << summary.body;
}

TEST_F(AlertQueueTest, TheDrainMailsTheOpenCounts) {
  queue_->start();
  for (int i = 0; i < 3; ++i) queue_->raise(bootAlert("D4"));
  ASSERT_TRUE(eventually([this] { return mailed() == 1; }));
  // The clock has not moved, so the window is still open. The drain sends its count anyway and has
  // finished when it returns, which is why no polling follows.
  queue_->drain(clock_.now() + 10s);
  ASSERT_EQ(mailed(), 2U);
  EXPECT_NE(sender_->mails()[1].body.find("Suppressed: 2\n"), std::string::npos);
}

// A relay that never answers: each mail waits until the worker is stopped.
class SilentRelay final : public Sender {
 public:
  MaybeError Send(const std::vector<std::string>&, std::string_view, std::string_view,
                  std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    ++started_;
    // The condition is false at all times, so a stop request is the one thing that ends the wait.
    never.wait(lock, stop, [] { return false; });
    return Error("aborted");
  }
  const std::vector<std::string>& recipients() const override { return recipients_; }
  int started() const { return started_.load(); }

 private:
  const std::vector<std::string> recipients_{"ops@example.com"};
  mutable std::atomic<int> started_{0};
};

// What the drain's deadline leaves unsent is counted: the mail cut off
// under way, those still queued, and an alert raised afterwards.
TEST(AlertQueueStop, TheMailsTheDrainDidNotSendAreCounted) {
  metrics::Metrics metrics;
  testing::FakeClock clock;
  auto relay = std::make_unique<SilentRelay>();
  const SilentRelay* silent = relay.get();
  AlertQueue queue(std::move(relay), metrics, clock);
  queue.start();
  for (const char* devId : {"D1", "D2", "D3"}) queue.raise(bootAlert(devId));
  // Waits until the worker is inside the first mail, so that D1 is under way and D2 and D3 are
  // queued when the drain begins.
  ASSERT_TRUE(eventually([silent] { return silent->started() == 1; }));
  {
    // Taken before the thread starts: if the clock had already moved, the deadline would lie ten
    // seconds further on and the drain would not reach it.
    const auto deadline = clock.now() + 10s;
    const std::jthread later([&] { clock.advance(10s); });
    queue.drain(deadline);
  }
  // D1 was cut off in the relay, and D2 and D3 never left the queue.
  EXPECT_EQ(queue.notSent(), 3U);
  queue.raise(bootAlert("D4"));
  EXPECT_EQ(queue.notSent(), 4U);
}

}  // namespace
}  // namespace tarnvale::mail
