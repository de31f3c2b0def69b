/*
 * Combines, transports and prints the fleet's counters. eachCounter() is the single list that
 * merge(), serialize() and parse() walk, so a counter added there is summed, written and required
 * on reading. Figures travel as one line of name=value words ending in the latency histogram,
 * which parse() turns back into a FleetStats. summaryLine() and progressLine() only format, the
 * latter from two sets of figures.
 */
#include "devsim/fleet_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

namespace tarnvale::devsim {

namespace {

// The counters by their names on the pipe, in one place for both directions.
template <class Stats, class Fn>
void eachCounter(Stats& s, Fn&& fn) {
  fn("devices", s.devices);
  fn("connect_failed", s.connectFailed);
  fn("disconnects", s.disconnects);
  fn("sent", s.sent);
  fn("replies", s.replies);
  fn("open", s.open);
  fn("duplicates", s.duplicates);
  fn("out_of_order", s.outOfOrder);
  fn("malformed", s.malformed);
  for (std::size_t i = 0; i < s.codes.size(); ++i)
    fn(i == 0 ? "code0" : i == 1 ? "code1" : i == 2 ? "code2" : i == 3 ? "code3" : "code4", s.codes[i]);
  fn("other_codes", s.otherCodes);
  fn("reports", s.reports);
  fn("digests", s.digests);
  fn("updates", s.updates);
  fn("pushes", s.pushes);
  fn("acks", s.acks);
  fn("modems", s.modems);
  fn("first_sent_us", s.firstSentUs);
  fn("last_reply_us", s.lastReplyUs);
}

std::string ms(double micros) { return fmt::format("{:.1f}", micros / 1000.0); }

}  // namespace

void FleetStats::merge(const FleetStats& o) {
  // The walk below adds up the two time stamps as well, so they are saved here and set again
  // afterwards.
  const auto first = firstSentUs, last = lastReplyUs;
  std::vector<std::uint64_t> theirs;
  eachCounter(o, [&](const char*, const std::uint64_t& v) { theirs.push_back(v); });
  std::size_t i = 0;
  eachCounter(*this, [&](const char*, std::uint64_t& v) { v += theirs[i++]; });
  // Zero means nothing was sent yet and must not win the minimum: 0 and 500 give 500.
  firstSentUs = first == 0 ? o.firstSentUs : o.firstSentUs == 0 ? first : std::min(first, o.firstSentUs);
  lastReplyUs = std::max(last, o.lastReplyUs);
  latency.merge(o.latency);
}

double FleetStats::bootsPerSecond() const {
  // No replies or no time span gives 0 and avoids a division by zero. Otherwise, 500 replies
  // between 1 s and 3 s make 250 per second.
  if (replies == 0 || lastReplyUs <= firstSentUs) return 0;
  return static_cast<double>(replies) * 1e6 / static_cast<double>(lastReplyUs - firstSentUs);
}

std::string FleetStats::serialize() const {
  std::string out;
  eachCounter(*this, [&](const char* name, const std::uint64_t& v) { out += fmt::format("{}={} ", name, v); });
  // parse() splits at spaces, so the histogram text must contain none.
  return out + "hist=" + latency.serialize();
}

Result<FleetStats> FleetStats::parse(std::string_view line) {
  std::map<std::string, std::string, std::less<>> words;
  while (!line.empty()) {
    const auto space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word.empty()) continue;
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) return {{}, Error(fmt::format("bad stats word \"{}\"", word))};
    // emplace keeps the first value when a name comes twice; names that nothing below looks up are
    // ignored.
    words.emplace(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
  }
  FleetStats s;
  MaybeError error;
  eachCounter(s, [&](const char* name, std::uint64_t& v) {
    const auto it = words.find(name);
    // The walk cannot stop early, so after the first error the remaining counters are passed over
    // and that error is kept.
    if (error) return;
    if (it == words.end()) {
      error = Error(fmt::format("stats without {}", name));
      return;
    }
    const char* end = it->second.data() + it->second.size();
    auto [ptr, ec] = std::from_chars(it->second.data(), end, v);
    // The whole value has to be digits: "12x", "-1" and an empty value are refused, as is a number
    // too large for 64 bits.
    if (ec != std::errc() || ptr != end) error = Error(fmt::format("bad stats value {}={}", name, it->second));
  });
  if (error) return {{}, std::move(error)};
  const auto hist = words.find("hist");
  // A line without a histogram is accepted and leaves the latency as default constructed.
  if (hist != words.end()) {
    auto h = LatencyHistogram::parse(hist->second);
    if (h.error) return {{}, std::move(h.error)};
    s.latency = h.value;
  }
  return {s, std::nullopt};
}

std::string summaryLine(const FleetStats& s) {
  // Code 3 has no column of its own and is added to other_codes; missing is the count of open
  // boots.
  return fmt::format(
      "fleet: devices={} sent={} replies={} missing={} duplicates={} p50_ms={} p99_ms={} out_of_order={} "
      "boots_per_s={:.1f} code0={} code1={} code2={} code4={} other_codes={} reports={} digests={} updates={} "
      "pushes={} acks={} modems={} connect_failed={} disconnects={} malformed={}",
      s.devices, s.sent, s.replies, s.open, s.duplicates, ms(s.latency.quantile(0.5)), ms(s.latency.quantile(0.99)),
      s.outOfOrder, s.bootsPerSecond(), s.codes[0], s.codes[1], s.codes[2], s.codes[4], s.otherCodes + s.codes[3],
      s.reports, s.digests, s.updates, s.pushes, s.acks, s.modems, s.connectFailed, s.disconnects, s.malformed);
}

std::string progressLine(const FleetStats& now, const FleetStats& prev, double seconds) {
  const auto rate = [seconds](std::uint64_t a, std::uint64_t b) {
    // A counter that went down counts as no change instead of wrapping: 1500 after 1000 in 2 s
    // gives 250, and 1000 after 1500 gives 0.
    return seconds > 0 ? static_cast<double>(a - std::min(a, b)) / seconds : 0.0;
  };
  return fmt::format(
      "devices {} | boots {:.0f}/s replies {:.0f}/s | codes 0:{} 1:{} 2:{} 4:{} | open {} | updates {} pushes {} "
      "acks {} | p50 {} ms p99 {} ms",
      now.devices, rate(now.sent, prev.sent), rate(now.replies, prev.replies), now.codes[0], now.codes[1], now.codes[2],
      now.codes[4], now.open, now.updates, now.pushes, now.acks, ms(now.latency.quantile(0.5)),
      ms(now.latency.quantile(0.99)));
}

}  // namespace tarnvale::devsim
