#include "logging/default_logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <mutex>

#include "common/clock.h"
#include "common/local_time.h"
#include "common/write_all.h"
#include "logging/go_quote.h"
#include "logging/journal_stream.h"

namespace tarnvale::logging {

void DefaultLogger::write(Level level, std::string_view message) {
  if (!enabled(level)) return;
  static std::mutex mu;  // separate from the process logger's lock
  const std::string plain =
      fmt::format("time=\"{}\" level={} msg={}\n", formatLocalTime(systemClock().wallNow(), "%Y-%m-%dT%H:%M:%S%z"),
                  levelName(level), goQuote(message));
  static const bool journal = isJournalStream(2);
  std::string line;
  if (journal) {
    appendWithPriority(level, plain, line);
  } else {
    line = plain;
  }
  std::lock_guard lock(mu);
  // A failed write to stderr is neither retried nor reported.
  (void)writeAll(2, line);
}

}  // namespace tarnvale::logging
