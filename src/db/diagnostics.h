#pragma once
// The database layer's own diagnostics. They go to standard output, apart
// from the service log: failed statements (a read that finds no row
// included), slow statements and failed opens. No parameter values and no
// password are printed.
#include <chrono>
#include <string_view>

#include "common/error.h"

namespace tarnvale::db {

inline constexpr std::chrono::milliseconds kSlowStatement{200};

// Reports a statement when it failed or ran longer than kSlowStatement.
void reportStatement(std::string_view sql, std::chrono::steady_clock::duration elapsed, const MaybeError& error);
// Reports a connection that could not be opened or verified.
void reportOpenFailure(std::string_view where, const Error& error);

}  // namespace tarnvale::db
