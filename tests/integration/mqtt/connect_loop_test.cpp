// The client's attempts to connect, on a fake clock against the real
// broker: the first one period after the start, one per period without a
// broker (the reason told once), the tick held by a slow attempt, and the
// end of connecting in the middle of an attempt. No wall-clock window is
// asserted: the fake clock decides when an attempt is due.
#include <fmt/format.h>

#include <string_view>

#include "broker_fixture.h"
#include "mqtt/pub.h"
#include "support/process.h"
#include "support/silent_server.h"

namespace tarnvale::mqtt::testing {
namespace {

using tarnvale::testing::countOccurrences;
using tarnvale::testing::nthOffset;

class ConnectLoopTest : public BrokerTest {
 protected:
  ConnectLoopTest() { useFakeClock(); }
  // Nothing happens while the fake clock stands: long enough for the
  // network thread to have looked at it many times.
  void quietly() { std::this_thread::sleep_for(300ms); }
};

TEST_F(ConnectLoopTest, TheFirstAttemptComesOnePeriodAfterTheStart) {
  startRun();
  fakeClock_.advance(2900ms);
  quietly();
  EXPECT_EQ(countOccurrences(logText(), "connecting "), 0) << "no attempt before the first tick";
  fakeClock_.advance(100ms);
  ASSERT_TRUE(waitForLog("connecting 127.0.0.1:1883", 10s));
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  EXPECT_TRUE(client().hasConnected());
  // Later ticks find the client connected and do nothing.
  for (int i = 0; i < 3; ++i) fakeClock_.advance(3s);
  quietly();
  EXPECT_EQ(countOccurrences(logText(), "connecting "), 1);
  stopRun();
  EXPECT_EQ(countOccurrences(logText(), "<-ctx.Done(),mqtt exit"), 1);
  EXPECT_TRUE(client().hasConnected()) << "the end of connecting leaves a connection alone";
}

TEST_F(ConnectLoopTest, WithoutABrokerOneAttemptPerPeriodAndTheReasonOnce) {
  useBroker("127.0.0.1", 1884);  // nothing listens there
  startRun();
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    fakeClock_.advance(3s);
    ASSERT_TRUE(waitForLog("connecting 127.0.0.1:1884", 10s, attempt));
    ASSERT_TRUE(waitForLog("connect failed: connection refused\n", 10s));
    // The attempt is over once the thread waits again: nothing more until
    // the next tick, and the library retries nothing in between.
    quietly();
    EXPECT_EQ(countOccurrences(logText(), "connecting "), attempt);
  }
  EXPECT_FALSE(client().hasConnected());
  pub(client(), "local/devid/T1/notify/boot/reply", 2, false, std::string_view("dropped"));
  stopRun();
  const auto text = logText();
  EXPECT_EQ(countOccurrences(text, kConnected), 0);
  EXPECT_EQ(countOccurrences(text, "Connect lost"), 0);
  EXPECT_EQ(countOccurrences(text, "error"), 0);
  // The reason is told once, not at every attempt with the same reason.
  EXPECT_EQ(countOccurrences(text, "connect failed: "), 1);
  EXPECT_EQ(countOccurrences(text, "mqtt is not connected"), 1);
}

TEST_F(ConnectLoopTest, ASlowAttemptIsFollowedAtOnceByTheHeldTick) {
  tarnvale::testing::SilentServer silent;
  useBroker("127.0.0.1", silent.port());
  startRun();
  fakeClock_.advance(3s);
  ASSERT_TRUE(waitForLog(fmt::format("connecting 127.0.0.1:{}", silent.port()), 10s));
  // The attempt (tick at 3 s) is still under way at 6 s and 7 s: the tick
  // at 6 s is held, the next regular one would come at 9 s.
  fakeClock_.advance(4s);
  mark("releasing the held attempt");
  silent.release();
  ASSERT_TRUE(waitForLog("connecting 127.0.0.1:", 10s, 2)) << "the held tick starts the next attempt at once";
  const auto text = logText();
  EXPECT_LT(nthOffset(text, "test: releasing the held attempt"), nthOffset(text, "connecting 127.0.0.1:", 2));
  EXPECT_EQ(silent.accepted(), 1);
}

// Shutdown does not wait for an attempt under way: the attempt is abandoned
// and the client makes no other.
TEST_F(ConnectLoopTest, TheEndOfConnectingStopsAnAttemptUnderWay) {
  tarnvale::testing::SilentServer silent;
  useBroker("127.0.0.1", silent.port());
  startRun();
  fakeClock_.advance(3s);
  ASSERT_TRUE(waitForLog("connecting 127.0.0.1:", 10s));
  stopRun();  // returns with the silent server still holding the attempt
  const auto text = logText();
  EXPECT_EQ(countOccurrences(text, "<-ctx.Done(),mqtt exit"), 1);
  EXPECT_EQ(countOccurrences(text, "connect failed: "), 0) << "a stop is no failure";
  fakeClock_.advance(30s);
  quietly();
  EXPECT_EQ(countOccurrences(logText(), "connecting "), 1) << "no attempt after the end of connecting";
  silent.release();
}

}  // namespace
}  // namespace tarnvale::mqtt::testing
