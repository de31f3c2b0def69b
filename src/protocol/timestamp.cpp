#include "protocol/timestamp.h"

#include <chrono>

namespace tarnvale::protocol {

std::int64_t currentTimestamp(const Clock& clock) {
  // floor, not truncation, so that a time before 1970 also drops its fraction
  // towards the past.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.wallNow());
  return now.time_since_epoch().count();
}

}  // namespace tarnvale::protocol
