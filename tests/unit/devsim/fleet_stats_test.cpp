/*
 * Checks the counters of a simulated fleet from one process to the total: they are serialized,
 * parsed back, merged and printed as one summary line. The tests share one sample, whose numbers
 * are chosen so that the derived fields come out round.
 */
#include "devsim/fleet_stats.h"

#include <gtest/gtest.h>

namespace tarnvale::devsim {
namespace {

// From the first send at 1 s to the last reply at 4 s is 3 s, so 9 replies give boots_per_s=3.0.
FleetStats sample() {
  FleetStats s;
  s.devices = 3;
  s.sent = 10;
  s.replies = 9;
  s.open = 1;
  s.duplicates = 2;
  s.outOfOrder = 1;
  s.codes = {4, 3, 2, 0, 0};
  s.pushes = 5;
  s.firstSentUs = 1'000'000;
  s.lastReplyUs = 4'000'000;
  s.latency.add(2000);
  s.latency.add(3000);
  return s;
}

TEST(FleetStats, TheSummaryLineStartsWithTheAgreedFields) {
  // Only the start of the line is fixed in order; the later fields are searched for one by one, so
  // others may stand between them.
  const std::string line = summaryLine(sample());
  EXPECT_EQ(line.rfind("fleet: devices=3 sent=10 replies=9 missing=1 duplicates=2 p50_ms=2.0 p99_ms=3.0 ", 0), 0U)
      << line;
  EXPECT_NE(line.find(" out_of_order=1 "), std::string::npos);
  EXPECT_NE(line.find(" boots_per_s=3.0 "), std::string::npos);
  EXPECT_NE(line.find(" code0=4 code1=3 code2=2 code4=0 "), std::string::npos);
}

TEST(FleetStats, CountsCrossThePipeAndAddUp) {
  const FleetStats a = sample();
  auto back = FleetStats::parse(a.serialize());
  ASSERT_FALSE(back.error) << back.error->text();
  EXPECT_EQ(summaryLine(back.value), summaryLine(a));

  FleetStats b = sample();
  // The merged interval takes the earlier start from b and the later end from a, whichever side is
  // merged into the other.
  b.firstSentUs = 500'000;
  b.lastReplyUs = 2'000'000;
  FleetStats total = a;
  total.merge(b);
  EXPECT_EQ(total.sent, 20U);
  EXPECT_EQ(total.codes[0], 8U);
  EXPECT_EQ(total.firstSentUs, 500'000U);
  EXPECT_EQ(total.lastReplyUs, 4'000'000U);
  EXPECT_EQ(total.latency.count(), 4U);
  // An empty side does not move the interval.
  FleetStats none;
  // The default start time of an unused side must not win as the earliest.
  none.merge(a);
  EXPECT_EQ(none.firstSentUs, a.firstSentUs);

  EXPECT_TRUE(FleetStats::parse("sent=1").error);
  EXPECT_TRUE(FleetStats::parse(a.serialize() + " junk").error);
}

}  // namespace
}  // namespace tarnvale::devsim
