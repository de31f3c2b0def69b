#include "logging/default_logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "common/local_time.h"
#include "logging/go_quote.h"
#include "logging/journal_stream.h"

namespace tarnvale::logging {

void DefaultLogger::write(Level level, std::string_view message) {
  if (!enabled(level)) return;
  static std::mutex mu;  // separate from the process logger's lock
  const std::string plain = fmt::format("time=\"{}\" level={} msg={}\n",
                                        formatLocalTime(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%S%z"),
                                        levelName(level), goQuote(message));
  static const bool journal = isJournalStream(2);
  std::string line;
  if (journal) {
    appendWithPriority(level, plain, line);
  } else {
    line = plain;
  }
  std::lock_guard lock(mu);
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarnvale::logging
