#pragma once
// pub: the one way the service publishes. Every caller uses QoS 2, not
// retained.
#include <string>

#include "common/error.h"
#include "logging/logger.h"
#include "mqtt/publisher.h"
#include "protocol/codec.h"
#include "protocol/topic.h"

namespace tarnvale::mqtt {

// Publishes `payload` (an outgoing record, or a text sent as one JSON
// string) on `topic` without waiting for delivery. Dropped with a warning
// before the first connection; a topic with a wildcard is refused (MQTT
// forbids it, and a broker may drop the whole connection for it); a
// failure ends in a log line and is returned. Safe from any thread.
template <class Payload>
MaybeError pub(Publisher& publisher, const std::string& topic, int qos, bool retained, const Payload& payload) {
  if (!publisher.hasConnected()) {
    TV_WARN("mqtt is not connected");
    return std::nullopt;
  }
  auto encoded = protocol::Marshal(payload);
  if (encoded.error) {
    TV_ERROR("marshal {}", encoded.error->text());
    return encoded.error;
  }
  if (protocol::hasWildcard(topic)) {
    TV_ERROR("refusing to publish on wildcard topic {}", topic);
    return Error("refusing to publish on wildcard topic " + topic);
  }
  if (!publisher.publish(topic, qos, retained, encoded.value)) return Error("publish on " + topic + " failed");
  TV_INFO("{} {}", topic, encoded.value);
  return std::nullopt;
}

}  // namespace tarnvale::mqtt
