#pragma once
#include <vector>

#include "handlers/context.h"
#include "mqtt/broker_client.h"
#include "mqtt/subscription.h"

namespace tarnvale::handlers {

// The seven topic filters with their QoS, in their fixed subscription order.
std::vector<mqtt::TopicFilter> subscriptionFilters();

// The same seven subscriptions, each bound to its handler working with
// `ctx`, which must outlive the table.
std::vector<mqtt::Subscription> subscriptionTable(Context& ctx);

}  // namespace tarnvale::handlers
