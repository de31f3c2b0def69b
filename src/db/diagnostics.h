#pragma once
// The database layer's own diagnostics. They go to standard output, apart
// from the service log: failed statements (a read that finds no row
// included), slow statements and failed opens. No parameter values and no
// password are printed.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "metrics/metrics.h"

namespace tarnvale::db {

inline constexpr std::chrono::milliseconds kSlowStatement{200};

// Where the diagnostics go, and the counters every statement feeds. A value
// carried in the database settings: standard output and no counters unless
// a program says otherwise (a command-line tool whose standard output is
// its answer sends them to standard error).
struct Diagnostics {
  std::FILE* output = nullptr;          // nullptr: stdout
  metrics::Metrics* metrics = nullptr;  // nullptr: nothing counted
  const Clock* clock = nullptr;         // times statements, stamps lines; nullptr: the machine's

  const Clock& time() const { return clock != nullptr ? *clock : systemClock(); }

  // Reports a statement when it failed or ran longer than kSlowStatement.
  void reportStatement(std::string_view sql, Clock::duration elapsed, const MaybeError& error) const;
  // Reports a connection that could not be opened or verified.
  void reportOpenFailure(std::string_view where, const Error& error) const;

 private:
  void writeLine(const std::string& line) const;
};

}  // namespace tarnvale::db
