#pragma once
// Start-up, waiting for a stop signal, and orderly shutdown.
#include "app/service.h"
#include "common/error.h"

#include <memory>

namespace tarnvale::app {

// Loads the configuration, sets the log level, builds the service (opens the
// database and checks its tables, hands the mail settings over, makes the
// broker client) and starts it: the first broker connection attempt comes
// about 3 s later.
Result<std::unique_ptr<Service>> globalInit();

// Registers the stop signals (SIGINT, SIGTERM, SIGQUIT) and waits for the
// first of them. Until it is called they keep their default effect.
void waitForStopSignal();

}  // namespace tarnvale::app
