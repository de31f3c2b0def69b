#pragma once
#include <vector>

#include "mqtt/subscription.h"

namespace tarnvale::handlers {

// The seven subscriptions in their fixed order, each bound to its handler.
std::vector<mqtt::Subscription> subscriptionTable();

}  // namespace tarnvale::handlers
