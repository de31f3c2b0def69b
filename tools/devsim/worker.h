#pragma once
// One process's share of the fleet, run on its event loops. It talks to the
// supervisor through two pipes, one line per message:
//   up:   "ready", "stats <counts>", "fail <why the first device failed>", "done"
//   down: "go <steady us>" (start the load), "stop" (no new boots, drain), "quit"
#include <vector>

#include "devsim/fleet_plan.h"
#include "devsim/mqtt_session.h"
#include "devsim/options.h"

namespace tarnvale::devsim {

// Runs until the load has drained or "quit" arrives; the exit status.
int runWorker(const Options& options, const std::vector<DeviceProfile>& profiles, double rate,
              const BrokerAccount& account, int upFd, int downFd);

}  // namespace tarnvale::devsim
