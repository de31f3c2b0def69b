#include "protocol/timestamp.h"

#include <chrono>

namespace tarnvale::protocol {

std::int64_t currentTimestamp() {
  // floor, not truncation, so that a time before 1970 also drops its fraction
  // towards the past.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

}  // namespace tarnvale::protocol
