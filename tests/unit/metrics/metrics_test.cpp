/*
 * Checks that events reported to Metrics turn up in the right slots of a Snapshot. The tests call
 * the counting methods and then read a snapshot, which is a copy: a later change shows in a new
 * one. Counters add up, while gauges such as the broker state hold the last value set. The fixture
 * gives each test fresh counts, but the log level it changes belongs to the whole process.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "logging/logger.h"

namespace tarnvale::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Each test counts on a registry of its own.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::processLogger().setLevel(0);  // the handler runs below log errors
  }
  // Sets the level again because the logger is shared with whatever test runs next.
  void TearDown() override { logging::processLogger().setLevel(4); }
  Snapshot snapshot() const { return metrics.snapshot(); }
  Metrics metrics;
};

// Finds the slot by name, so the tests do not depend on the order of the kinds. The name has to be
// in kTopicKinds: otherwise the result is the array's size, which is no valid index.
std::size_t kind(std::string_view name) {
  for (std::size_t i = 0; i < kTopicKinds.size(); ++i) {
    if (kTopicKinds[i] == name) return i;
  }
  return kTopicKinds.size();
}

TEST_F(MetricsTest, MessagesAreCountedByKindAndHandlerErrorsOnce) {
  // Given as topic text here and as a TopicKind below; both add to the same slot.
  metrics.messageReceived("a/devid/1/notify/boot");
  metrics.messageReceived(protocol::TopicKind::Boot);
  metrics.handlerFailed();
  metrics.messageReceived("a/devid/1/report/config");
  metrics.messageReceived("a/b/c/d");
  const Snapshot s = snapshot();
  EXPECT_EQ(s.messagesReceived[kind("notify/boot")], 2U);
  EXPECT_EQ(s.messagesReceived[kind("report/config")], 1U);
  EXPECT_EQ(s.messagesReceived[kind("other")], 1U);
  // 2 + 1 + 1: a message whose handler failed is still counted as handled.
  EXPECT_EQ(s.messagesHandled(), 4U);
  EXPECT_EQ(s.handlerErrors, 1U);
}

TEST_F(MetricsTest, BootRepliesByCode) {
  // The slots are not simply the codes: 0, 1 and 2 have their own, 4 goes to the fourth, and the
  // last collects the rest, here 3 and -1.
  for (const std::int64_t code : {0, 1, 1, 2, 4, 4, 4, 3, -1}) metrics.bootReplied(code);
  const Snapshot s = snapshot();
  EXPECT_EQ(s.bootReplies, (std::array<std::uint64_t, 5>{1, 2, 1, 3, 2}));
}

TEST_F(MetricsTest, DatabaseLatencyFallsIntoItsBucket) {
  metrics.databaseStatement(microseconds(100), false);        // <= 0.0005
  metrics.databaseStatement(microseconds(500), false);        // <= 0.0005 (bounds are inclusive)
  // The flag marks a failed statement, which still counts as a statement and in the latency.
  metrics.databaseStatement(milliseconds(3), true);           // <= 0.005
  metrics.databaseStatement(std::chrono::seconds(9), false);  // +Inf
  const Snapshot s = snapshot();
  EXPECT_EQ(s.dbStatements, 4U);
  EXPECT_EQ(s.dbErrors, 1U);
  EXPECT_EQ(s.dbLatencyBuckets[0], 2U);
  // Buckets are kept apart, not added up: this one holds just the 3 ms statement, although the two
  // faster ones also lie below its bound.
  EXPECT_EQ(s.dbLatencyBuckets[3], 1U);
  EXPECT_EQ(s.dbLatencyBuckets.back(), 1U);
  // 0.0001 + 0.0005 + 0.003 + 9 seconds.
  EXPECT_NEAR(s.dbLatencySumSeconds, 9.0036, 1e-9);
}

TEST_F(MetricsTest, CountsFromManyThreadsAreNotLost) {
  std::vector<std::thread> threads;
  // Four threads with 10000 rounds each, so a lost update would show as less than 40000.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 10000; ++i) {
        metrics.mailQueued();
        metrics.pushStarted();
      }
    });
  }
  for (auto& t : threads) t.join();
  const Snapshot s = snapshot();
  EXPECT_EQ(s.mailsQueued, 40000U);
  EXPECT_EQ(s.pushesStarted, 40000U);
}

TEST_F(MetricsTest, AlertOutcomesCountApart) {
  metrics.alertMailed();
  for (int i = 0; i < 19; ++i) metrics.alertSuppressed();
  metrics.alertDropped();
  metrics.alertDropped();
  const Snapshot s = snapshot();
  EXPECT_EQ(s.alertsMailed, 1U);
  EXPECT_EQ(s.alertsSuppressed, 19U);
  EXPECT_EQ(s.alertsDropped, 2U);
  EXPECT_EQ(s.mailsQueued, 0U) << "a counted alert is no mail";
}

TEST_F(MetricsTest, GaugesAndQueues) {
  EXPECT_FALSE(snapshot().brokerConnected);
  metrics.brokerConnected(true);
  metrics.setQueueDepth(Queue::Mail, 7);
  Snapshot s = snapshot();
  EXPECT_TRUE(s.brokerConnected);
  // A queue whose depth was not set is marked as not reported, which tells it apart from an empty
  // one. Held bytes work the same way.
  EXPECT_FALSE(s.queueReported[static_cast<std::size_t>(Queue::Delivery)]);
  EXPECT_TRUE(s.queueReported[static_cast<std::size_t>(Queue::Mail)]);
  EXPECT_EQ(s.queueDepths[static_cast<std::size_t>(Queue::Mail)], 7);
  EXPECT_FALSE(s.heldBytesReported[static_cast<std::size_t>(HeldBytes::Delivery)]);
  metrics.setHeldBytes(HeldBytes::Delivery, 5U << 20);
  s = snapshot();
  EXPECT_TRUE(s.heldBytesReported[static_cast<std::size_t>(HeldBytes::Delivery)]);
  EXPECT_EQ(s.heldBytes[static_cast<std::size_t>(HeldBytes::Delivery)], 5U << 20);
  EXPECT_FALSE(s.heldBytesReported[static_cast<std::size_t>(HeldBytes::Outgoing)]);
  // Not set by the test: the snapshot gets this from the running process.
  EXPECT_GT(s.residentMemoryBytes, 0U);
  metrics.brokerConnected(false);
  EXPECT_FALSE(snapshot().brokerConnected);
}

}  // namespace
}  // namespace tarnvale::metrics
