#pragma once
// What the broker sends the client: the subscriptions made after every
// connection, each received message handed to a sink, and the stop of the
// intake at shutdown (every subscription taken back).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"
#include "mqtt/subscription.h"

struct mosquitto;
struct mosquitto_message;

namespace tarnvale::mqtt {

// One subscription as the broker sees it.
struct TopicFilter {
  std::string filter;
  int qos = 0;
  // Subscribed by every instance of a share group, never shared: for
  // messages that only the instance holding some state can act on.
  bool everyInstance = false;
};

// What the broker is asked to subscribe for `f` in share group `group`
// (empty: no group).
std::string subscribedFilter(const TopicFilter& f, const std::string& group);

class Intake {
 public:
  // Called on the network thread for every received message; must not block.
  using Sink = std::function<void(Message)>;

  // Messages larger than `maxPayloadBytes` are dropped with a line.
  Intake(std::vector<TopicFilter> filters, std::string shareGroup, Sink sink, std::size_t maxPayloadBytes,
         Clock& clock);

  // After a connection: subscribes every filter in order, unless the intake
  // was stopped. Their answers are not awaited.
  void subscribe(mosquitto* client) const;
  // On the network thread.
  void deliver(const mosquitto_message& message);

  // No more subscriptions from now on.
  void markStopped() { stopped_.store(true, std::memory_order_release); }
  // Takes every subscription back; the number asked.
  std::size_t unsubscribe(mosquitto* client) const;
  // The broker confirmed one unsubscription.
  void unsubscribed();
  // Waits until `asked` unsubscriptions are confirmed, at most until `deadline`.
  bool awaitUnsubscribed(std::size_t asked, Clock::time_point deadline);

  // When the latest message arrived (the clock's epoch when none has).
  Clock::time_point lastMessageAt() const {
    return Clock::time_point(Clock::duration(lastMessageAt_.load(std::memory_order_relaxed)));
  }

 private:
  const std::vector<TopicFilter> filters_;
  const std::string shareGroup_;
  const Sink sink_;
  const std::size_t maxPayloadBytes_;
  Clock& clock_;
  std::atomic<bool> stopped_{false};
  std::atomic<Clock::rep> lastMessageAt_{0};
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::size_t unsubscribed_ = 0;  // confirmed by the broker; guarded by mu_
};

}  // namespace tarnvale::mqtt
