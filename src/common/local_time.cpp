/*
 * Formats a time point through the C library's local time conversion.
 */
#include "common/local_time.h"

#include <array>
#include <ctime>

namespace tarnvale {

std::string formatLocalTime(std::chrono::system_clock::time_point t, const char* layout) {
  // Floor rounds towards the past: half a second before 1970 becomes -1, not 0.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  localtime_r(&seconds, &local);  // unlike localtime, safe on any thread
  std::array<char, 128> buffer{};
  // Returns 0 when the text doesn't fit the buffer, which yields an empty string.
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), layout, &local);
  return std::string(buffer.data(), n);
}

}  // namespace tarnvale
