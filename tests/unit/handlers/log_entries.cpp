/*
 * Turns captured log text back into entries in one pass, line by line; the filters then pick one
 * field from the entries of a given level.
 */
#include "log_entries.h"

#include <regex>
#include <sstream>

namespace tarnvale::handlers::testing {

std::vector<LogEntry> logEntries(const std::string& text) {
  // The groups are level, function and message; file and line number are matched but not kept.
  static const std::regex kHeader(
      R"(^ *(panic|fatal|error|warning|info|debug|trace) [^ ]+:[0-9]+ \.?([^ ]*)\(\) (.*)$)");
  std::vector<LogEntry> entries;
  std::istringstream in(text);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, kHeader)) {
      entries.push_back({m[1], m[2], m[3]});
    } else if (!entries.empty()) {
      // A message ending in a newline leaves an empty line behind, which restores that newline
      // here. Text before the first header is dropped.
      entries.back().message += "\n" + line;
    }
  }
  return entries;
}

std::vector<std::string> messagesAt(const std::vector<LogEntry>& entries, const std::string& level) {
  std::vector<std::string> messages;
  for (const auto& e : entries) {
    if (e.level == level) messages.push_back(e.message);
  }
  return messages;
}

std::vector<std::string> functionsAt(const std::vector<LogEntry>& entries, const std::string& level) {
  std::vector<std::string> functions;
  for (const auto& e : entries) {
    if (e.level == level) functions.push_back(e.function);
  }
  return functions;
}

void PrintTo(const LogEntry& entry, std::ostream* os) {
  *os << entry.level << " " << entry.function << "() \"" << entry.message << "\"";
}

}  // namespace tarnvale::handlers::testing
