#pragma once
// The client's default message handler: what matches none of the seven
// filters is only logged.
#include "mqtt/subscription.h"

namespace tarnvale::mqtt {

// Logs at debug "Received message: <payload> from topic: <topic>".
void defaultMessageHandler(const Message& message);

}  // namespace tarnvale::mqtt
