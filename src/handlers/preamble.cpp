/*
 * Copies the topic parts a handler keeps out of the message, and writes the handler's entry line.
 */
#include "handlers/preamble.h"

namespace tarnvale::handlers {

DeviceTopic deviceTopicOf(const mqtt::Message& message) {
  const auto from = message.from();
  return {{std::string(from.area()), std::string(from.role()), std::string(from.devId())}, std::string(from.device())};
}

void logEntry(const mqtt::Message& message, Entry entry, const logging::CallSite& site) {
  auto& logger = logging::processLogger();
  // Checked first, so that a large payload isn't copied into a line the level discards.
  if (!logger.enabled(logging::Level::Info)) return;
  logging::logAs(site, logging::Level::Info,
                 entry == Entry::TopicOnly ? message.topic + "\n" : message.topic + "\n" + message.payload);
}

}  // namespace tarnvale::handlers
