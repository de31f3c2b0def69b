#pragma once
// SIGHUP: the configuration file is read again. What can change at run time
// is applied at once; every other changed key is named in a warning and
// waits for the next restart; a broken file changes nothing.
#include <string>
#include <vector>

#include "config/config.h"
#include "mail/alert_queue.h"

namespace tarnvale::app {

// The keys whose values differ between `running` and `next` and that take
// effect only at a restart, in the order of the configuration record.
std::vector<std::string> keysNeedingRestart(const config::Config& running, const config::Config& next);

// The running components a reload changes besides the process logger;
// absent ones are left out.
struct RuntimeTargets {
  mail::AlertQueue* alerts = nullptr;
};

// The one place where settings that change at run time are applied: the
// process log level and the alert windows' quiet period. Called at start-up
// and on every reload.
void applyRuntimeSettings(const config::Config& next, const RuntimeTargets& targets = {});

// Re-reads `path`. On success applies the run-time settings, names the
// file's unknown keys as start-up does, warns about every changed key that
// needs a restart and takes the run-time values into `running`; on failure
// logs the (secret-free) error and keeps `running`.
void reload(const std::string& path, config::Config& running, const RuntimeTargets& targets = {});

}  // namespace tarnvale::app
