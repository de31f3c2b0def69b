#include "db/diagnostics.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "common/local_time.h"
#include "metrics/metrics.h"

namespace tarnvale::db {

namespace {

std::mutex outMu;             // one line at a time
std::FILE* output = nullptr;  // nullptr: stdout; guarded by outMu

void writeLine(const std::string& line) {
  std::lock_guard lock(outMu);
  std::FILE* out = output != nullptr ? output : stdout;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

std::string stamp() { return formatLocalTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S"); }

}  // namespace

void setDiagnosticsOutput(std::FILE* out) {
  std::lock_guard lock(outMu);
  output = out;
}

void reportStatement(std::string_view sql, std::chrono::steady_clock::duration elapsed, const MaybeError& error) {
  metrics::databaseStatement(elapsed, error.has_value() && !error->isNotFound());
  const bool slow = elapsed > kSlowStatement;
  if (!error && !slow) return;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (error) {
    writeLine(fmt::format("{} [db] error: {} [{:.3f}ms] {}\n", stamp(), error->text(), ms, sql));
  } else {
    writeLine(fmt::format("{} [db] slow statement >{}ms [{:.3f}ms] {}\n", stamp(), kSlowStatement.count(), ms, sql));
  }
}

void reportOpenFailure(std::string_view where, const Error& error) {
  writeLine(fmt::format("{} [db] open {} failed: {}\n", stamp(), where, error.text()));
}

}  // namespace tarnvale::db
