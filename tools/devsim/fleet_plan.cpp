/*
 * Derives each simulated device's identity, traits and starting documents from its index and the
 * options, with no random state, so the same inputs give the same fleet in whichever process asks.
 * profileFor() decides a percentage trait by hashing seed, trait number and index to a fraction
 * and comparing it with the percentage. initialDocuments() then fills JSON templates from the
 * finished profile.
 */
#include "devsim/fleet_plan.h"

#include <fmt/format.h>

#include <cstdint>

namespace tarnvale::devsim {

namespace {

// splitmix64: a well-mixed number for (seed, index, trait).
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// True for about `percent` of the indexes, independently per trait.
bool chosen(const Options& o, int index, std::uint64_t trait, double percent) {
  const std::uint64_t h = mix(mix(o.seed ^ (trait << 56)) ^ static_cast<std::uint64_t>(index));
  // The top 53 bits fit a double exactly, giving a value from 0 up to but not including 1, so 0
  // percent picks none and 100 percent picks all. Raising a percentage under the same seed only
  // adds devices.
  const double unit = static_cast<double>(h >> 11) / static_cast<double>(1ULL << 53);
  return unit * 100.0 < percent;
}

}  // namespace

DeviceProfile profileFor(const Options& o, int index) {
  DeviceProfile p;
  p.index = index;
  p.devId = fmt::format("{}-{:05d}", o.prefix, index + 1);
  const bool agg = index % kAggregationServerEvery == kAggregationServerEvery - 1;
  p.role = agg ? "aggserv" : "device";
  p.roleSegment = agg ? "aggid" : "devid";
  p.area = agg ? "east" : "local";
  p.registered = !chosen(o, index, 1, o.unregisteredPercent);
  // Aggregation servers have odd indexes (9, 19, ...), so a registered one gets "local".
  p.applyFrom = p.registered ? (index % 2 == 0 ? "cloud" : "local") : "";
  p.noAck = chosen(o, index, 2, o.noAckPercent);
  p.unknownModem = chosen(o, index, 3, o.unknownModemPercent);
  p.drift = chosen(o, index, 4, o.driftPercent);
  p.largeReports = chosen(o, index, 5, o.largeReportPercent);
  return p;
}

std::vector<DeviceProfile> fleetProfiles(const Options& o) {
  std::vector<DeviceProfile> out;
  out.reserve(static_cast<std::size_t>(o.devices));
  for (int i = 0; i < o.devices; ++i) out.push_back(profileFor(o, i));
  return out;
}

std::array<std::string, 7> initialDocuments(const DeviceProfile& p) {
  return {
      fmt::format(R"({{"hostname":"{}","serial":"SN{:08d}"}})", p.devId, p.index + 1),
      R"({"modems":[{"slot":1,"apn":"internet"}]})",
      R"({"interfaces":[{"name":"wan0","dhcp":true},{"name":"lan0","address":"192.168.1.1/24"}]})",
      fmt::format(R"({{"model":"{}","site":"{}"}})", p.role == "aggserv" ? "AS-900" : "KX-210", p.area),
      fmt::format(R"({{"routes":[{{"dst":"0.0.0.0/0","via":"10.{}.{}.1"}}]}})", (p.index / 250) % 250, p.index % 250),
      R"({"rules":[{"type":"masquerade","out":"wan0"}]})",
      R"({"rules":[{"action":"accept","proto":"tcp","port":22},{"action":"drop"}]})",
  };
}

}  // namespace tarnvale::devsim
