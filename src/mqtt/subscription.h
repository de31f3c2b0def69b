#pragma once
// What a handler receives, and the table start-up hands the broker client.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mqtt/outcome.h"
#include "protocol/topic_kind.h"

namespace tarnvale::mqtt {

// A received message. Its topic is taken apart once, when the message is
// made; the topic is not changed afterwards.
struct Message {
  Message() = default;
  Message(std::string topicText, std::string payloadBytes)
      : topic(std::move(topicText)), payload(std::move(payloadBytes)), parts(protocol::parseTopic(topic)) {}

  protocol::TopicView from() const { return {topic, parts}; }
  protocol::TopicKind kind() const { return parts.kind; }

  std::string topic;
  std::string payload;
  protocol::TopicParts parts;
};

// Handles one message and says what it did (see outcome.h). A callable
// that returns nothing is taken as one that always handles its message.
class Handler {
 public:
  Handler() = default;
  Handler(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): no handler
  template <class F>
  requires(std::is_invocable_v<F&, const Message&> && !std::is_same_v<std::decay_t<F>, Handler>)
      Handler(F f) {  // NOLINT(google-explicit-constructor): any callable on a message
    if constexpr (std::is_void_v<std::invoke_result_t<F&, const Message&>>) {
      run_ = [f = std::move(f)](const Message& m) mutable {
        f(m);
        return Outcome::handled();
      };
    } else {
      run_ = std::move(f);
    }
  }

  Outcome operator()(const Message& message) const { return run_(message); }
  explicit operator bool() const { return static_cast<bool>(run_); }

 private:
  std::function<Outcome(const Message&)> run_;
};

class BatchRun;
// Handles several messages of one filter that were waiting together, in
// their order; each one's lines are written inside `run.as(i, ...)`.
using BatchHandler = std::function<void(std::span<const Message>, BatchRun& run)>;

struct Subscription {
  std::string filter;  // one of protocol::kTopicKindRules' filters
  int qos;
  Handler handler;
  // When set, a lane that finds more than one message of this filter
  // waiting in a row hands them over together; one message alone still goes
  // to `handler`.
  BatchHandler batch = nullptr;
};

}  // namespace tarnvale::mqtt
