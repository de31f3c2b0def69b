#pragma once
// Start-up, waiting for a stop signal, and orderly shutdown.
#include "common/error.h"
#include "common/run_context.h"
#include "app/service.h"

#include <memory>

namespace tarnvale::app {

// Loads the configuration, sets the log level, builds the service (opens the
// database and checks its tables, hands the mail settings over, makes the
// broker client) and starts the broker client task.
Result<std::unique_ptr<Service>> globalInit(RunContext& ctx, WaitGroup& wg);

// Registers the stop signals (SIGINT, SIGTERM, SIGQUIT) and waits for the
// first of them. Until it is called they keep their default effect.
void waitForStopSignal();

}  // namespace tarnvale::app
