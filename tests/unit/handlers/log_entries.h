#pragma once
// The process log read back as entries ("level file:line function() message"),
// so that a test can say which lines a handler run wrote, in order.
#include <ostream>
#include <string>
#include <vector>

namespace tarnvale::handlers::testing {

struct LogEntry {
  std::string level;     // "error", "info", ...
  std::string function;  // without its leading dot and "()"
  std::string message;   // may span lines; a message's final "\n" is kept
  bool operator==(const LogEntry&) const = default;
};

// Lines that do not start an entry continue the message of the one before.
std::vector<LogEntry> logEntries(const std::string& text);

// Only the messages of one level, in order.
std::vector<std::string> messagesAt(const std::vector<LogEntry>& entries, const std::string& level);

// The functions that wrote the entries of one level, in order.
std::vector<std::string> functionsAt(const std::vector<LogEntry>& entries, const std::string& level);

void PrintTo(const LogEntry& entry, std::ostream* os);

}  // namespace tarnvale::handlers::testing
