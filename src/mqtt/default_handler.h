#pragma once
// The client's default message handler: what matches none of the seven
// filters is only logged.
#include "message.h"  // sibling: Paho has a header of the same name

namespace tarnvale::mqtt {

// Logs at debug "Received message: <payload> from topic: <topic>".
void defaultMessageHandler(const Message& message);

}  // namespace tarnvale::mqtt
