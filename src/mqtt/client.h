#pragma once
// The broker client task.
#include <vector>

#include "common/run_context.h"
#include "mqtt/message.h"

namespace tarnvale::mqtt {

// The seven (filter, QoS, handler) entries, in subscription order. Set once
// by start-up before Run starts.
void setSubscriptions(std::vector<Subscription> table);

// Body of the broker client task: connects every 3 seconds while not
// connected, until `ctx` is cancelled; counts itself off `wg` last.
void Run(RunContext& ctx, WaitGroup& wg);

}  // namespace tarnvale::mqtt
