/*
 * Makes the subscriptions on a mosquitto handle, turns each library message into a Message for the
 * sink, and takes the subscriptions back at shutdown. For a stop, markStopped comes first so that
 * a reconnect does not subscribe again; then unsubscribe returns how many requests went out, and
 * awaitUnsubscribed waits until unsubscribed() has been called that often.
 */
#include "mqtt/intake.h"

#include <fmt/format.h>
#include <mosquitto.h>

#include <utility>

#include "logging/logger.h"

namespace tarnvale::mqtt {

std::string subscribedFilter(const TopicFilter& f, const std::string& group) {
  if (group.empty() || f.everyInstance) return f.filter;
  // Group "g" and filter "a/b" give "$share/g/a/b". subscribe and unsubscribe both build the name
  // here, because the broker matches an unsubscription by the exact string.
  return fmt::format("$share/{}/{}", group, f.filter);
}

Intake::Intake(std::vector<TopicFilter> filters, std::string shareGroup, Sink sink, std::size_t maxPayloadBytes,
               Clock& clock)
    : filters_(std::move(filters)),
      shareGroup_(std::move(shareGroup)),
      sink_(std::move(sink)),
      maxPayloadBytes_(maxPayloadBytes),
      clock_(clock) {}

// Clean session: the broker forgot every subscription, make them again. A
// kept session has them already; making them again changes nothing.
void Intake::subscribe(mosquitto* client) const {
  if (stopped_.load(std::memory_order_acquire)) return;
  for (const auto& f : filters_) {
    const std::string filter = subscribedFilter(f, shareGroup_);
    // A failed request is logged and the loop goes on, so one bad filter does not cost the others.
    if (const int rc = mosquitto_subscribe(client, nullptr, filter.c_str(), f.qos); rc != MOSQ_ERR_SUCCESS) {
      TV_ERROR("subscribe {} failed: {}", filter, mosquitto_strerror(rc));
    }
  }
}

void Intake::deliver(const mosquitto_message& message) {
  // Stamped before the size check, so a message dropped as too large still counts as a sign of
  // life.
  lastMessageAt_.store(clock_.now().time_since_epoch().count(), std::memory_order_relaxed);
  const auto size = static_cast<std::size_t>(message.payloadlen);
  if (size > maxPayloadBytes_) {
    TV_ERROR("message on {} dropped: {} bytes, above the limit of {}", message.topic, size, maxPayloadBytes_);
    return;
  }
  const auto* bytes = static_cast<const char*>(message.payload);
  // The payload is copied by its length, so zero bytes inside it survive, and the copy outlives
  // the library's buffer, which is freed after the callback.
  sink_(Message{message.topic, std::string(bytes, bytes + message.payloadlen)});
}

std::size_t Intake::unsubscribe(mosquitto* client) const {
  std::size_t asked = 0;
  for (const auto& f : filters_) {
    const std::string filter = subscribedFilter(f, shareGroup_);
    // Only requests the library accepted are counted; waiting for the answer to a refused one
    // would always run to the deadline.
    if (mosquitto_unsubscribe(client, nullptr, filter.c_str()) == MOSQ_ERR_SUCCESS) ++asked;
  }
  return asked;
}

void Intake::unsubscribed() {
  std::lock_guard lock(mu_);
  ++unsubscribed_;
  changed_.notify_all();
}

bool Intake::awaitUnsubscribed(std::size_t asked, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The count is never reset, so it covers the whole life of the object. With nothing asked the
  // condition holds at once.
  return clock_.waitUntil(lock, changed_, {}, deadline, [&] { return unsubscribed_ >= asked; });
}

}  // namespace tarnvale::mqtt
