#pragma once
// Notifications to systemd (sd_notify) for a Type=notify service. Without
// NOTIFY_SOCKET in the environment every call does nothing.
#include <string_view>

#include "common/clock.h"

namespace tarnvale::systemd {

// True when the service manager listens for notifications.
bool notifying();

// READY=1 with a STATUS= line.
void ready(std::string_view status);
void status(std::string_view status);
void stopping();

// Called from the delivery path on every message and every idle wake-up:
// sends WATCHDOG=1 when the unit has WatchdogSec= set, at most four times per
// watchdog interval (`now` read from the service's clock). A delivery path
// that stops calling gets the service restarted.
void watchdogHeartbeat(Clock::time_point now);

}  // namespace tarnvale::systemd
