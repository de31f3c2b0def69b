// When the broker client tries to connect: the 3-second grid with its held
// tick until the first connection, then the back-off after a loss. On a
// fake clock: no wall time passes.
#include "mqtt/connect_schedule.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnvale::mqtt {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1000));

struct TickCase {
  milliseconds at;    // when the previous tick is taken, after the start
  milliseconds next;  // the tick the next wait takes
};

// Period 3 s: a tick taken on time is followed by the next one on the grid;
// one taken late (the held tick) is followed by the first grid tick after
// the moment it is taken, every tick in between being dropped.
constexpr TickCase kTicks[] = {
    {milliseconds(0), milliseconds(3000)},       // before the first tick
    {milliseconds(3000), milliseconds(6000)},    // exactly on a tick
    {milliseconds(3001), milliseconds(6000)},    // just after the first tick
    {milliseconds(5999), milliseconds(6000)},    // held tick due at once
    {milliseconds(6000), milliseconds(9000)},    // the second tick on time
    {milliseconds(10500), milliseconds(12000)},  // a slow attempt spanning ticks
    {milliseconds(35000), milliseconds(36000)},  // a 30-second connect time-out
    {milliseconds(-500), milliseconds(3000)},    // clock read before the start
};

TEST(NextTickAfter, FollowsTheGrid) {
  for (const auto& c : kTicks) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(nextTickAfter(kStart, seconds(3), kStart + c.at) - kStart, c.next);
  }
}

ConnectSchedule schedule() { return ConnectSchedule(kStart, seconds(3), seconds(1), seconds(30)); }

TEST(ConnectSchedule, TheFirstAttemptComesOnePeriodAfterTheStart) {
  const auto s = schedule();
  EXPECT_EQ(s.nextAttempt() - kStart, seconds(3));
}

// Without a broker: an attempt every 3 s; a slow one is followed at once by
// the tick held while it ran; a failure changes nothing of the grid.
TEST(ConnectSchedule, UntilTheFirstConnectionAttemptsFollowTheGrid) {
  struct Attempt {
    milliseconds startedAt;
    milliseconds failedAt;
    milliseconds next;
  };
  const std::vector<Attempt> attempts = {
      {milliseconds(3000), milliseconds(3010), milliseconds(6000)},
      {milliseconds(6000), milliseconds(6020), milliseconds(9000)},
      {milliseconds(9000), milliseconds(16000), milliseconds(12000)},   // slow: the held tick is due at once
      {milliseconds(16000), milliseconds(16005), milliseconds(18000)},  // back on the grid
  };
  auto s = schedule();
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.startedAt.count());
    s.attemptStarted(kStart + a.startedAt);
    s.attemptFailed(kStart + a.failedAt);
    EXPECT_EQ(s.nextAttempt() - kStart, a.next);
  }
}

// After a lost connection: 1 s, then twice as long after each failure, up
// to 30 s; a connection that stands again starts the back-off afresh.
TEST(ConnectSchedule, AfterALossAttemptsBackOff) {
  auto s = schedule();
  s.attemptStarted(kStart + seconds(3));
  s.connected();
  auto now = kStart + seconds(100);
  s.lost(now);
  std::vector<Clock::duration> waits;
  for (int failures = 0; failures < 7; ++failures) {
    waits.push_back(s.nextAttempt() - now);
    now = s.nextAttempt();
    s.attemptStarted(now);
    now += milliseconds(10);  // the attempt's own time
    s.attemptFailed(now);
  }
  EXPECT_EQ(waits, (std::vector<Clock::duration>{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16),
                                                 seconds(30), seconds(30)}));
  s.attemptStarted(s.nextAttempt());
  s.connected();
  s.lost(now);
  EXPECT_EQ(s.nextAttempt() - now, seconds(1));
}

}  // namespace
}  // namespace tarnvale::mqtt
