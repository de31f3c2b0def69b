#pragma once
// pub: the one way the service publishes. Every caller uses QoS 2, not
// retained.
#include <string>

#include "mqtt/broker_task.h"
#include "logging/logger.h"
#include "protocol/codec.h"

namespace tarnvale::mqtt {

// Publishes `payload` (an outgoing record, or a text sent as one JSON
// string) on `topic` without waiting for delivery. Dropped with a warning
// before the first connection; failures end in a log line. Safe from any
// thread.
template <class Payload>
void pub(const std::string& topic, int qos, bool retained, const Payload& payload) {
  if (!isConnected()) {
    TV_WARN("mqtt is not connected");
    return;
  }
  auto encoded = protocol::Marshal(payload);
  if (encoded.error) {
    TV_ERROR("marshal {}", encoded.error->text());
    return;
  }
  publishEncoded(topic, qos, retained, encoded.value);
}

}  // namespace tarnvale::mqtt
