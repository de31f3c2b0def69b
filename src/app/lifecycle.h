#pragma once
// Start-up, waiting for a stop signal, and orderly shutdown.
#include "common/error.h"
#include "common/run_context.h"

namespace tarnvale::app {

// Loads the configuration, sets the log level, opens the database and checks
// its tables, hands the mail settings over and starts the broker client task.
MaybeError globalInit(RunContext& ctx, WaitGroup& wg);

// Registers the stop signals (SIGINT, SIGTERM, SIGQUIT) and waits for the
// first of them. Until it is called they keep their default effect.
void waitForStopSignal();

}  // namespace tarnvale::app
