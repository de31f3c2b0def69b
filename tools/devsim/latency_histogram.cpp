/*
 * Keeps only a count per bucket and their total, so merging is plain addition and no single sample
 * is stored. bucketOf() and bucketMiddle() describe the same layout from both sides, and
 * quantile() turns counts back into microseconds through them, so they must change together.
 * serialize() and parse() carry bucket indexes, which means both ends of a transfer need the same
 * layout.
 */
#include "devsim/latency_histogram.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>

namespace tarnvale::devsim {

int LatencyHistogram::bucketOf(std::uint64_t micros) {
  if (micros < kLinear) return static_cast<int>(micros);
  const int exponent = static_cast<int>(std::bit_width(micros)) - 1;  // >= 6
  // For 100 us the exponent is 6, sub is (100 >> 1) & 31 = 18 and the bucket is 64 + 0 + 18 = 82;
  // bucketMiddle(82) gives 64 + 18 * 2 + 1 = 101.
  const int sub = static_cast<int>((micros >> (exponent - 5)) & (kSubBuckets - 1));
  const int bucket = kLinear + (exponent - 6) * kSubBuckets + sub;
  // Values of 2^40 us and more would index past the array, so they share the last bucket, 1151.
  return bucket < kBuckets ? bucket : kBuckets - 1;
}

double LatencyHistogram::bucketMiddle(int bucket) {
  if (bucket < kLinear) return bucket;
  const int exponent = (bucket - kLinear) / kSubBuckets + 6;
  const int sub = (bucket - kLinear) % kSubBuckets;
  const double width = std::ldexp(1.0, exponent - 5);
  return std::ldexp(1.0, exponent) + sub * width + width / 2;
}

void LatencyHistogram::add(std::uint64_t micros) {
  ++buckets_[static_cast<std::size_t>(bucketOf(micros))];
  ++count_;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
}

double LatencyHistogram::quantile(double fraction) const {
  if (count_ == 0) return 0;
  const auto rank = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(count_)));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    // The test for a non-empty bucket matters for fraction 0: rank is then 0, and bucket 0 would
    // match without holding a sample.
    if (seen >= rank && buckets_[i] > 0) return bucketMiddle(static_cast<int>(i));
  }
  return bucketMiddle(kBuckets - 1);
}

std::string LatencyHistogram::serialize() const {
  std::string out;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    if (buckets_[i] == 0) continue;
    if (!out.empty()) out += ',';
    out += fmt::format("{}:{}", i, buckets_[i]);
  }
  return out;
}

Result<LatencyHistogram> LatencyHistogram::parse(std::string_view text) {
  LatencyHistogram h;
  bool more = !text.empty();
  while (more) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // After a trailing comma `more` stays true with empty text, so the next round finds an entry
    // without a colon and rejects the input.
    more = comma != std::string_view::npos;
    text = more ? text.substr(comma + 1) : std::string_view();
    const auto colon = item.find(':');
    std::size_t index = 0;
    std::uint64_t n = 0;
    const char* end = item.data() + item.size();
    bool ok = colon != std::string_view::npos;
    if (ok) {
      auto a = std::from_chars(item.data(), item.data() + colon, index);
      auto b = std::from_chars(item.data() + colon + 1, end, n);
      ok = a.ec == std::errc() && a.ptr == item.data() + colon && b.ec == std::errc() && b.ptr == end &&
           index < h.buckets_.size();
    }
    if (!ok) return {{}, Error(fmt::format("bad histogram entry \"{}\"", item))};
    // A repeated index adds up, and count_ is rebuilt from the entries because the text does not
    // carry it.
    h.buckets_[index] += n;
    h.count_ += n;
  }
  return {h, std::nullopt};
}

}  // namespace tarnvale::devsim
