#pragma once
// What the broker client is built from: the broker's address and account,
// and the connection settings.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mqtt/tls.h"

namespace tarnvale::mqtt {

struct ClientSettings {
  std::string host;
  std::uint16_t port = 0;
  std::string clientId;
  std::string username;
  std::string password;  // sent only when not empty; never logged
  TlsSettings tls;       // off: plain TCP
  // Non-empty: the filters are subscribed as "$share/<group>/<filter>", so
  // that the broker hands each message to one member of the group.
  std::string shareGroup;
  // The broker keeps this client's subscriptions and its QoS 1/2 messages
  // while it is away (no clean session); needs a client id of its own.
  bool persistentSession = false;
  std::chrono::seconds keepAlive{30};
  std::chrono::seconds connectTimeout{30};
  // Until the first connection stands, an attempt every period.
  std::chrono::seconds connectPeriod{3};
  // After a lost connection the client waits this long before its first
  // attempt, then twice as long after each failure, up to the longest.
  std::chrono::milliseconds reconnectFirst{1000};
  std::chrono::milliseconds reconnectLongest{30000};
  // QoS 1/2 publications in flight towards the broker; mosquitto silently
  // drops what an MQTT 3.1.1 client sends beyond its max_inflight_messages.
  int maxInflight = 20;
  // Publications the client holds while it reconnects (and queued behind
  // the in-flight window while connected); beyond that it refuses more.
  std::size_t maxBuffered = 100000;
  // Their bytes (topics and payloads): beyond that it refuses more, unless
  // it holds none.
  std::size_t maxBufferedBytes = std::size_t{64} << 20;
  // A received message larger than this is dropped, with an error line,
  // before it is copied.
  std::size_t maxPayloadBytes = 4U << 20;
  // While the receiver says it holds enough, the client stops reading from
  // the broker, for at most this long at a time: the broker's answer to the
  // keep-alive ping must still be read within the keep-alive.
  std::chrono::milliseconds longestPause{5000};
};

// "tcp://<host>:<port>", the host inserted unchanged.
std::string brokerUrl(const ClientSettings& s);
// "<host>:<port>", as the connection-attempt line shows it.
std::string brokerHostPort(const ClientSettings& s);

}  // namespace tarnvale::mqtt
