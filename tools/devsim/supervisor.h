#pragma once
// The simulator's first process: spreads the fleet over worker processes,
// starts the load once every device is connected, shows progress and the
// summary, and decides the exit status.
#include <vector>

#include "devsim/fleet_plan.h"
#include "devsim/mqtt_session.h"
#include "devsim/options.h"

namespace tarnvale::devsim {

// Exit status: 0 when every boot was answered and every device connected,
// else 1.
int superviseFleet(const Options& options, const std::vector<DeviceProfile>& fleet, int processes,
                   const BrokerAccount& account);

}  // namespace tarnvale::devsim
