#pragma once
// DATETIME columns hold wall-clock times of the host's local time zone: they
// are written and read as local time, to the millisecond.
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarnvale::db {

using TimePoint = std::chrono::system_clock::time_point;

// "YYYY-MM-DD HH:MM:SS.mmm" in local time.
std::string formatLocalDateTime(TimePoint t);
// Reads "YYYY-MM-DD HH:MM:SS" with an optional fraction as local time.
Result<TimePoint> parseLocalDateTime(std::string_view text);

}  // namespace tarnvale::db
