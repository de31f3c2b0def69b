#pragma once
// Reply latencies in microseconds, in buckets of about 3 % width, so that
// histograms of many event loops and processes add up exactly.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnvale::devsim {

class LatencyHistogram {
 public:
  // Values below 64 us get a bucket each; above, 32 buckets per doubling.
  static constexpr int kLinear = 64;
  static constexpr int kSubBuckets = 32;
  static constexpr int kBuckets = kLinear + (40 - 6) * kSubBuckets;

  void add(std::uint64_t micros);
  void merge(const LatencyHistogram& other);
  std::uint64_t count() const { return count_; }
  // The value below which `fraction` of the samples lie (the middle of its
  // bucket), in microseconds; 0 when empty.
  double quantile(double fraction) const;

  // "index:count,index:count" for the non-empty buckets.
  std::string serialize() const;
  static Result<LatencyHistogram> parse(std::string_view text);

  static int bucketOf(std::uint64_t micros);
  static double bucketMiddle(int bucket);

 private:
  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
};

}  // namespace tarnvale::devsim
