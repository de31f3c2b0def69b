#pragma once
// The service's own log line: "%5s %s:%d %s() %s\n" from level name, file
// name field, line, function field and message. No time stamp.
#include <string>
#include <string_view>

#include "logging/level.h"

namespace tarnvale::logging {

struct Entry {
  Level level;
  std::string_view file;           // caller's source path
  int line;                        // line of the logging call
  std::string_view qualifiedName;  // "module/path/package.Type.Func"
  std::string_view message;
};

// Last element of a path: "" -> ".", only slashes -> "/".
std::string_view fileNameField(std::string_view path);
// Suffix from the last "." when no "/" follows it, else empty.
std::string_view functionField(std::string_view qualifiedName);

class LineFormatter {
 public:
  // Appends the rendered line to out.
  void format(const Entry& entry, std::string& out) const;
};

}  // namespace tarnvale::logging
