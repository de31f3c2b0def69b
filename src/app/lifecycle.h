#pragma once
// Start-up, waiting for a stop signal, and orderly shutdown.
#include "app/service.h"
#include "common/clock.h"
#include "common/error.h"

#include <functional>
#include <memory>

#include "config/config.h"

namespace tarnvale::app {

// Loads the configuration, sets the log level, builds the service (opens the
// database and checks its tables, hands the mail settings over, makes the
// broker client) and starts it: the first broker connection attempt comes
// about 3 s later. `running` receives the settings the service runs with; a
// reload updates it. Every part of the service reads time from `clock`.
Result<std::unique_ptr<Service>> startService(config::Config& running, Clock& clock);

// Registers the stop signals (SIGINT, SIGTERM, SIGQUIT) and SIGHUP, and
// waits for the first stop signal; each SIGHUP before it calls `reload`.
// Until it is called they keep their default effect.
void waitForStopSignal(const std::function<void()>& reload);

}  // namespace tarnvale::app
