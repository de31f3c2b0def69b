#include "handlers/preamble.h"

#include <fmt/format.h>

namespace tarnvale::handlers {

DeviceTopic parseDeviceTopic(std::string_view topic) {
  DeviceTopic parts;
  parts.segments = protocol::splitTopic(topic);
  parts.from = protocol::identityOf(parts.segments);
  if (parts.segments.size() >= 3) {
    parts.device = fmt::format("{}/{}/{}", parts.segments[0], parts.segments[1], parts.segments[2]);
  }
  return parts;
}

void logEntry(const mqtt::Message& message, Entry entry, const logging::CallSite& site) {
  auto& logger = logging::processLogger();
  if (!logger.enabled(logging::Level::Info)) return;
  logging::logAs(site, logging::Level::Info,
                 entry == Entry::TopicOnly ? message.topic + "\n" : message.topic + "\n" + message.payload);
}

}  // namespace tarnvale::handlers
