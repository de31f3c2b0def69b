#pragma once
// The logging facility's plain default logger: level info for the life of the
// process, one key=value line (time, level, message) per entry on stderr.
// Only the configuration loader writes on it, before start-up hands a
// clock down: it stamps lines with the machine's.
#include <string_view>

#include "logging/level.h"

namespace tarnvale::logging {

class DefaultLogger {
 public:
  static constexpr Level kLevel = Level::Info;
  static bool enabled(Level level) { return level <= kLevel; }
  static void write(Level level, std::string_view message);
};

}  // namespace tarnvale::logging
