#pragma once
// Start-up, waiting for a stop signal, and orderly shutdown.
#include "common/error.h"
#include "common/run_context.h"

namespace tarnvale::app {

// Loads the configuration, sets the log level, opens the database, hands the
// mail settings over and starts the broker client task.
MaybeError globalInit(RunContext& ctx, WaitGroup& wg);

// The whole life of the process; returns the exit status.
int runService();

}  // namespace tarnvale::app
