#pragma once
// The options an operator may give the binary. None of them starts the
// service or touches the broker or the database: a second copy started by
// mistake must never take the running service's broker connection.
#include <span>

namespace tarnvale::app {

// Runs the options in `args` (argv without the program name, not empty) and
// returns the exit status: 0 done, 1 configuration file invalid, 2 usage
// error.
int runCommandLine(std::span<const char* const> args);

}  // namespace tarnvale::app
