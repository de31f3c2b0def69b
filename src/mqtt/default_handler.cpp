/*
 * Writes a message's payload and topic to the debug log and does nothing more.
 */
#include "mqtt/default_handler.h"

#include "logging/logger.h"

namespace tarnvale::mqtt {

void defaultMessageHandler(const Message& message) {
  TV_DEBUG("Received message: {} from topic: {}", message.payload, message.topic);
}

}  // namespace tarnvale::mqtt
