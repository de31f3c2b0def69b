#pragma once
// The host's wall-clock time, the one place it is computed: mail time
// stamps, database date-times and the time of diagnostics and log lines.
#include <chrono>
#include <string>

namespace tarnvale {

// `t` as local time in a strftime layout ("%Y-%m-%d %H:%M:%S"); seconds
// are counted down (a time before 1970 included). Thread-safe.
std::string formatLocalTime(std::chrono::system_clock::time_point t, const char* layout);

}  // namespace tarnvale
