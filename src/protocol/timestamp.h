#pragma once
#include <cstdint>

#include "common/clock.h"

namespace tarnvale::protocol {

// The "timestamp" of an outgoing record: whole seconds since 1970-01-01
// 00:00:00 UTC on `clock`'s wall time, the fraction dropped.
std::int64_t currentTimestamp(const Clock& clock);

}  // namespace tarnvale::protocol
