#pragma once
// --register: makes the fleet's registered devices rows of the service's
// database (and removes earlier rows of every fleet id), with the database
// account of the service's configuration file.
#include <string>
#include <vector>

#include "common/error.h"
#include "devsim/fleet_plan.h"

namespace tarnvale::devsim {

// Returns what was done, for the operator, or the error.
Result<std::string> registerFleet(const std::string& configPath, const std::vector<DeviceProfile>& fleet);

}  // namespace tarnvale::devsim
