// The 3-second connect loop of Run: when it tries, what it logs, its held
// tick, and how it ends.
#include <fmt/format.h>

#include <string_view>

#include "broker_fixture.h"
#include "mqtt/broker_task.h"
#include "mqtt/pub.h"
#include "support/silent_server.h"
#include "support/log_file.h"
#include "support/process.h"

namespace tarnvale::mqtt::testing {
namespace {

using tarnvale::testing::countOccurrences;
using tarnvale::testing::nthOffset;

// Seconds from the start of Run to the moment the test saw the line.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST_F(BrokerTest, FirstAttemptAboutThreeSecondsAfterStartThenConnected) {
  startRun();
  ASSERT_TRUE(waitForLog("connecting 127.0.0.1:1883", 10s));
  const double firstAttempt = secondsSince(runStarted_);
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  // The ticker's first tick comes one period after the start, never sooner.
  EXPECT_GE(firstAttempt, 3.0);
  EXPECT_LT(firstAttempt, 6.0);
  const auto text = logText();
  EXPECT_LT(nthOffset(text, "connecting 127.0.0.1:1883"), nthOffset(text, kConnected));
  EXPECT_EQ(countOccurrences(text, "connecting "), 1);
  EXPECT_TRUE(client().isConnected());
  // Later ticks find the client connected and do nothing.
  EXPECT_FALSE(waitForLog("connecting ", 4s, 2));
  stopRun();
  EXPECT_EQ(countOccurrences(logText(), "<-ctx.Done(),mqtt exit"), 1);
}

TEST_F(BrokerTest, WithoutBrokerAttemptsEveryThreeSecondsAndLogsOnlyThem) {
  useBroker("127.0.0.1", 1884);  // nothing listens there
  startRun();
  ASSERT_TRUE(waitForLog("connecting 127.0.0.1:1884", 10s));
  const double first = secondsSince(runStarted_);
  ASSERT_TRUE(waitForLog("connecting 127.0.0.1:1884", 10s, 3));
  const double third = secondsSince(runStarted_);
  // Two periods between the first and the third attempt; failed attempts
  // are not retried by the library in between.
  EXPECT_GE(third - first, 5.8);
  EXPECT_LT(third - first, 9.0);
  EXPECT_FALSE(client().isConnected());
  pub(client(), "local/devid/T1/notify/boot/reply", 2, false, std::string_view("dropped"));
  stopRun();
  const auto text = logText();
  EXPECT_EQ(countOccurrences(text, "connecting "), countOccurrences(text, "connecting 127.0.0.1:1884"));
  EXPECT_LE(countOccurrences(text, "connecting "), 4);
  EXPECT_EQ(countOccurrences(text, kConnected), 0);
  EXPECT_EQ(countOccurrences(text, "Connect lost"), 0);
  EXPECT_EQ(countOccurrences(text, "error"), 0);
  // The reason is told once, not at every attempt with the same reason.
  EXPECT_EQ(countOccurrences(text, "warning broker_client.cpp"), countOccurrences(text, "connect failed: "));
  EXPECT_EQ(countOccurrences(text, "connect failed: connection refused\n"), 1);
  EXPECT_EQ(countOccurrences(text, "mqtt is not connected"), 1);
}

TEST_F(BrokerTest, SlowAttemptIsFollowedAtOnceByTheHeldTick) {
  tarnvale::testing::SilentServer silent;
  useBroker("127.0.0.1", silent.port());
  startRun();
  ASSERT_TRUE(waitForLog(fmt::format("connecting 127.0.0.1:{}", silent.port()), 10s));
  // Hold the first attempt (tick at 3 s) past the tick at 6 s: that tick is
  // held; the next regular one would come at 9 s.
  std::this_thread::sleep_until(runStarted_ + 7s);
  mark("releasing the held attempt");
  silent.release();
  const auto released = Clock::now();
  ASSERT_TRUE(waitForLog("connecting 127.0.0.1:", 10s, 2));
  const double heldTickAfter = std::chrono::duration<double>(Clock::now() - released).count();
  EXPECT_LT(heldTickAfter, 1.5) << "the held tick should start the next attempt at once";
  const auto text = logText();
  EXPECT_LT(nthOffset(text, "test: releasing the held attempt"), nthOffset(text, "connecting 127.0.0.1:", 2));
  EXPECT_EQ(silent.accepted(), 1);
}

TEST_F(BrokerTest, CancelDuringAnAttemptTakesEffectAfterIt) {
  tarnvale::testing::SilentServer silent;
  useBroker("127.0.0.1", silent.port());
  startRun();
  ASSERT_TRUE(waitForLog("connecting 127.0.0.1:", 10s));
  ctx_.cancel();
  mark("cancelled during the attempt");
  // The attempt is still under way: the loop cannot see the cancellation.
  EXPECT_FALSE(waitForLog("<-ctx.Done(),mqtt exit", 2s));
  mark("releasing the attempt");
  silent.release();
  ASSERT_TRUE(waitForLog("<-ctx.Done(),mqtt exit", 10s));
  stopRun();
  const auto text = logText();
  EXPECT_LT(nthOffset(text, "test: releasing the attempt"), nthOffset(text, "<-ctx.Done(),mqtt exit"));
  EXPECT_EQ(countOccurrences(text, "connecting "), 1) << "no attempt after the cancellation";
}

}  // namespace
}  // namespace tarnvale::mqtt::testing
