/*
 * Checks a histogram that keeps counts per bucket in place of the samples, so quantiles are
 * approximate, within 4 percent here. Buckets must rise with the value, and histograms must
 * survive being serialized and merged.
 */
#include "devsim/latency_histogram.h"

#include <gtest/gtest.h>

namespace tarnvale::devsim {
namespace {

TEST(LatencyHistogram, QuantilesWithinABucket) {
  LatencyHistogram h;
  EXPECT_EQ(h.quantile(0.5), 0);
  for (std::uint64_t us = 1; us <= 10000; ++us) h.add(us * 10);  // 10 us .. 100 ms, evenly
  EXPECT_NEAR(h.quantile(0.5), 50000, 50000 * 0.04);
  EXPECT_NEAR(h.quantile(0.99), 99000, 99000 * 0.04);
  EXPECT_EQ(h.count(), 10000U);
}

TEST(LatencyHistogram, BucketsCoverEveryValueInOrder) {
  int previous = -1;
  // The values sit on both sides of powers of two, where an off-by-one would show, and end with
  // the largest 64-bit value, which still needs a valid bucket.
  for (std::uint64_t v : {0ULL, 1ULL, 63ULL, 64ULL, 65ULL, 127ULL, 128ULL, 1000ULL, 1ULL << 20, 1ULL << 39, ~0ULL}) {
    const int b = LatencyHistogram::bucketOf(v);
    EXPECT_GE(b, previous) << v;
    EXPECT_LT(b, LatencyHistogram::kBuckets) << v;
    previous = b;
    if (v < (1ULL << 39)) {
      // The extra 1 is for small values, where 4 percent is less than one unit.
      EXPECT_NEAR(LatencyHistogram::bucketMiddle(b), static_cast<double>(v), static_cast<double>(v) * 0.04 + 1) << v;
    }
  }
}

TEST(LatencyHistogram, SerializedHistogramsAddUp) {
  LatencyHistogram a, b;
  a.add(5);
  a.add(5000);
  b.add(5000);
  b.add(2000000);
  auto back = LatencyHistogram::parse(a.serialize());
  ASSERT_FALSE(back.error);
  back.value.merge(b);
  EXPECT_EQ(back.value.count(), 4U);
  // Merging after a round trip must give the same text as merging directly. The 5000 on both sides
  // falls into one bucket, whose count becomes 2.
  EXPECT_EQ(back.value.serialize(), [&] {
    LatencyHistogram all = a;
    all.merge(b);
    return all.serialize();
  }());
  for (const char* bad : {"1", "x:1", "1:x", "99999:1", "1:1,"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(LatencyHistogram::parse(bad).error);
  }
}

}  // namespace
}  // namespace tarnvale::devsim
