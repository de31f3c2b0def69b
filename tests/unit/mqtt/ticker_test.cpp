#include "mqtt/ticker.h"

#include <gtest/gtest.h>

namespace tarnvale::mqtt {
namespace {

using std::chrono::milliseconds;

struct Case {
  milliseconds at;    // when the previous tick is taken, after the start
  milliseconds next;  // the tick the next wait takes
};

// Period 3 s: a tick taken on time is followed by the next one on the grid;
// one taken late (the held tick) is followed by the first grid tick after
// the moment it is taken, every tick in between being dropped.
constexpr Case kCases[] = {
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
  const auto start = Clock::now();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.at.count());
    EXPECT_EQ(nextTickAfter(start, std::chrono::seconds(3), start + c.at) - start, c.next);
  }
}

TEST(Ticker, CancelledContextEndsTheWait) {
  RunContext ctx;
  ctx.cancel();
  Ticker ticker(std::chrono::hours(1));
  EXPECT_FALSE(ticker.wait(ctx));
}

TEST(Ticker, DueTickIsTakenAtOnce) {
  RunContext ctx;
  // Started a period ago: the first tick is already due (held).
  Ticker ticker(std::chrono::hours(1), Clock::now() - std::chrono::hours(1));
  EXPECT_TRUE(ticker.wait(ctx));
}

}  // namespace
}  // namespace tarnvale::mqtt
