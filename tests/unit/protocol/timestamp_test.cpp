/*
 * Checks that currentTimestamp gives the real-time clock in whole seconds since the epoch.
 */
#include "protocol/timestamp.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnvale::protocol {
namespace {

TEST(CurrentTimestamp, IsWholeSecondsOfTheRealTimeClock) {
  using std::chrono::floor;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // Reading the clock on both sides gives a range, so a second that turns over during the call
  // does no harm.
  const auto before = floor<seconds>(system_clock::now()).time_since_epoch().count();
  const std::int64_t now = currentTimestamp(systemClock());
  const auto after = floor<seconds>(system_clock::now()).time_since_epoch().count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  EXPECT_GT(now, 1600000000);  // seconds, not milliseconds or a monotonic count
  EXPECT_LT(now, 100000000000);
}

}  // namespace
}  // namespace tarnvale::protocol
