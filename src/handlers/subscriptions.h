#pragma once
#include <vector>

#include "mqtt/message.h"

namespace tarnvale::handlers {

// The seven subscriptions in their fixed order, each bound to its handler.
std::vector<mqtt::Subscription> subscriptionTable();

}  // namespace tarnvale::handlers
