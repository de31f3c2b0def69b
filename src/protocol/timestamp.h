#pragma once
#include <cstdint>

namespace tarnvale::protocol {

// The "timestamp" of an outgoing record: whole seconds since 1970-01-01
// 00:00:00 UTC on the real-time clock, the fraction dropped.
std::int64_t currentTimestamp();

}  // namespace tarnvale::protocol
