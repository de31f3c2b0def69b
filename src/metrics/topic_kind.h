#pragma once
// The label each kind of device message is counted under, in the order of
// protocol::TopicKind (the table of kinds lives in protocol/topic_kind.h).
#include <array>
#include <cstddef>
#include <string_view>

#include "protocol/topic_kind.h"

namespace tarnvale::metrics {

inline constexpr std::array<std::string_view, protocol::kTopicKindCount> kTopicKinds = [] {
  std::array<std::string_view, protocol::kTopicKindCount> labels{};
  for (const auto& rule : protocol::kTopicKindRules) labels[protocol::indexOf(rule.kind)] = rule.label;
  labels[protocol::indexOf(protocol::TopicKind::Other)] = "other";
  return labels;
}();

// Index into kTopicKinds of a topic not yet taken apart (tools and tests;
// received messages carry their kind).
std::size_t topicKindIndex(std::string_view topic);

}  // namespace tarnvale::metrics
