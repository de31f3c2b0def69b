#pragma once
// What the fleet counted: requests, replies by code, what the service sent
// on its own, and reply latencies. Counts of event loops and processes add up.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "devsim/latency_histogram.h"

namespace tarnvale::devsim {

struct FleetStats {
  std::uint64_t devices = 0;             // devices connected and subscribed
  std::uint64_t connectFailed = 0;       // devices that could not connect or subscribe
  std::uint64_t disconnects = 0;         // connections lost after they were up
  std::uint64_t sent = 0;                // boots sent
  std::uint64_t replies = 0;             // boot replies matched to an open boot
  std::uint64_t open = 0;                // boots sent and not answered (yet)
  std::uint64_t duplicates = 0;          // boot replies for no open boot of the device
  std::uint64_t outOfOrder = 0;          // replies that overtook an earlier open boot of the device
  std::uint64_t malformed = 0;           // messages from the service the device could not read
  std::array<std::uint64_t, 5> codes{};  // replies with code 0..4
  std::uint64_t otherCodes = 0;
  std::uint64_t reports = 0;  // configuration reports sent
  std::uint64_t digests = 0;  // digest notifications and reports sent
  std::uint64_t updates = 0;  // configuration update commands received
  std::uint64_t pushes = 0;   // file pushes received
  std::uint64_t acks = 0;     // push acknowledgements sent
  std::uint64_t modems = 0;   // modem revision reports sent
  // Steady-clock microseconds of the first boot sent and the last reply,
  // for the measured interval; 0 when none.
  std::uint64_t firstSentUs = 0;
  std::uint64_t lastReplyUs = 0;
  LatencyHistogram latency;

  void merge(const FleetStats& other);
  // Boots answered per second between the first boot and the last reply.
  double bootsPerSecond() const;

  // One line of "key=value" words and the histogram, for the pipe between
  // processes.
  std::string serialize() const;
  static Result<FleetStats> parse(std::string_view line);
};

// "fleet: devices=… sent=… replies=… missing=… duplicates=… p50_ms=… p99_ms=…"
// followed by the other counts. `missing` is the boots still open.
std::string summaryLine(const FleetStats& s);

// The live line for a terminal: rates since `previous`, `seconds` apart.
std::string progressLine(const FleetStats& now, const FleetStats& previous, double seconds);

}  // namespace tarnvale::devsim
