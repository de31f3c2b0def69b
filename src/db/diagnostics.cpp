/*
 * Writes time-stamped lines about failed or slow statements and failed opens, and passes each
 * statement's duration to the metrics when there are any.
 */
#include "db/diagnostics.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "common/local_time.h"

namespace tarnvale::db {

namespace {
std::string stamp(const Clock& clock) { return formatLocalTime(clock.wallNow(), "%Y/%m/%d %H:%M:%S"); }
}  // namespace

// One call of the stream's own (locked) write: lines never interleave.
void Diagnostics::writeLine(const std::string& line) const {
  // Without a configured stream the lines go to standard output. The flush makes each one visible
  // at once.
  std::FILE* out = output != nullptr ? output : stdout;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void Diagnostics::reportStatement(std::string_view sql, Clock::duration elapsed, const MaybeError& error) const {
  // Counted before the early return below, so fast successful statements reach the metrics too.
  // NotFound is an answer, not a database failure.
  if (metrics != nullptr) metrics->databaseStatement(elapsed, error.has_value() && !error->isNotFound());
  const bool slow = elapsed > kSlowStatement;
  if (!error && !slow) return;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (error) {
    writeLine(fmt::format("{} [db] error: {} [{:.3f}ms] {}\n", stamp(time()), error->text(), ms, sql));
  } else {
    writeLine(
        fmt::format("{} [db] slow statement >{}ms [{:.3f}ms] {}\n", stamp(time()), kSlowStatement.count(), ms, sql));
  }
}

void Diagnostics::reportOpenFailure(std::string_view where, const Error& error) const {
  writeLine(fmt::format("{} [db] open {} failed: {}\n", stamp(time()), where, error.text()));
}

}  // namespace tarnvale::db
