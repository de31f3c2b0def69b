#pragma once
#include <cstdint>
#include <string_view>

namespace tarnvale::logging {

// An entry is written when its number is at most the logger's level.
enum class Level : std::uint32_t { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

constexpr std::string_view levelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

}  // namespace tarnvale::logging
