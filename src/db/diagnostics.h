#pragma once
// The database layer's own diagnostics. They go to standard output, apart
// from the service log: failed statements (a read that finds no row
// included), slow statements and failed opens. No parameter values and no
// password are printed.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "common/error.h"

namespace tarnvale::db {

inline constexpr std::chrono::milliseconds kSlowStatement{200};

// Where the diagnostics go: standard output unless a program (a command-line
// tool whose standard output is its answer) sends them elsewhere.
void setDiagnosticsOutput(std::FILE* out);

// Reports a statement when it failed or ran longer than kSlowStatement.
void reportStatement(std::string_view sql, std::chrono::steady_clock::duration elapsed, const MaybeError& error);
// Reports a connection that could not be opened or verified.
void reportOpenFailure(std::string_view where, const Error& error);

}  // namespace tarnvale::db
