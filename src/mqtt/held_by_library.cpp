/*
 * Reads packet ids and payload sizes out of log lines and keeps a running byte total per id still
 * held. A line that parses adds an entry, the delivery of the same id removes it, and bytes_ stays
 * equal to the sum of the entries. There is no lock, so the calls must come from one thread.
 */
#include "mqtt/held_by_library.h"

#include <charconv>

namespace tarnvale::mqtt {
namespace {

// The number that `text` starts with, and the text after it.
std::optional<std::pair<std::size_t, std::string_view>> leadingNumber(std::string_view text) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Text without a leading digit, such as an empty one or one starting with a minus sign, gives
  // nothing, and so does a number too large for size_t.
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return std::pair{n, text.substr(static_cast<std::size_t>(end - text.data()))};
}

}  // namespace

std::optional<HeldPublish> receivedQos2Publish(std::string_view line) {
  constexpr std::string_view kHead = " received PUBLISH (d";
  const auto head = line.find(kHead);
  if (head == std::string_view::npos) return std::nullopt;
  // The fields before the topic are numbers; the topic may hold anything,
  // so the size is read from the end.
  auto rest = line.substr(head + kHead.size());
  const auto dup = leadingNumber(rest);
  // The literal q2 turns away the lines of QoS 0 and 1 messages, which are therefore never
  // counted.
  if (!dup || !dup->second.starts_with(", q2, r")) return std::nullopt;
  rest = dup->second.substr(std::string_view(", q2, r").size());
  const auto retain = leadingNumber(rest);
  if (!retain || !retain->second.starts_with(", m")) return std::nullopt;
  const auto mid = leadingNumber(retain->second.substr(3));
  if (!mid || !mid->second.starts_with(", '")) return std::nullopt;

  constexpr std::string_view kTail = " bytes))";
  if (!line.ends_with(kTail)) return std::nullopt;
  const auto body = line.substr(0, line.size() - kTail.size());
  // The last opening bracket is the one before the size, even when the topic has brackets of its
  // own: a line ending in " (12 bytes))" leaves a body ending in " (12", which gives 12. Any text
  // after the number rejects the line.
  const auto open = body.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  const auto size = leadingNumber(body.substr(open + 2));
  if (!size || !size->second.empty()) return std::nullopt;
  return HeldPublish{static_cast<int>(mid->first), size->first};
}

void HeldByLibrary::logged(std::string_view line) {
  const auto publish = receivedQos2Publish(line);
  if (!publish) return;
  auto [it, added] = byMid_.try_emplace(publish->mid, publish->bytes);
  // The id is already counted, so its old size comes off first: 100 bytes logged twice under id 7
  // stay 100 in the total, not 200.
  if (!added) {
    bytes_ -= it->second;
    it->second = publish->bytes;
  }
  bytes_ += publish->bytes;
}

void HeldByLibrary::delivered(int mid) {
  const auto it = byMid_.find(mid);
  // An id whose log line was not read, or that is not QoS 2, has no entry and must not change the
  // total.
  if (it == byMid_.end()) return;
  bytes_ -= it->second;
  byMid_.erase(it);
}

void HeldByLibrary::clear() {
  byMid_.clear();
  bytes_ = 0;
}

}  // namespace tarnvale::mqtt
