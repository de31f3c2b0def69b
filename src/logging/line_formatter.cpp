/*
 * Renders a log entry as a single line, shortening the source path and the qualified name to their
 * last parts.
 */
#include "logging/line_formatter.h"

#include <fmt/format.h>

#include <iterator>

namespace tarnvale::logging {

std::string_view fileNameField(std::string_view path) {
  // Tested before the slashes are stripped, so that empty afterwards can only mean the path was
  // all slashes.
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Scans from the end: "tarnvale.run" gives ".run", while "a.b/c" meets the slash first and gives
// nothing.
std::string_view functionField(std::string_view qualifiedName) {
  for (auto i = qualifiedName.size(); i > 0; --i) {
    const char c = qualifiedName[i - 1];
    if (c == '/') return {};
    if (c == '.') return qualifiedName.substr(i - 1);
  }
  return {};
}

void LineFormatter::format(const Entry& entry, std::string& out) const {
  fmt::format_to(std::back_inserter(out), "{:>5} {}:{} {}() {}\n", levelName(entry.level), fileNameField(entry.file),
                 entry.line, functionField(entry.qualifiedName), entry.message);
}

}  // namespace tarnvale::logging
