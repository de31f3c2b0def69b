#include "mail/alert_windows.h"

#include <utility>

#include "protocol/topic_kind.h"

namespace tarnvale::mail {

std::string groupKey(const Alert& alert) {
  const protocol::TopicView topic(alert.topic);
  // Unit separators keep the parts apart whatever they hold.
  std::string key(topic.devId());
  key.append("\x1f").append(alert.subjectFormat).append("\x1f").append(topic.afterDevice());
  return key;
}

bool AlertWindows::admit(const Alert& alert, Origin origin, Clock::time_point now) {
  if (quiet_ <= Clock::duration::zero()) return true;
  std::string key = groupKey(alert);
  if (groups_.size() >= maxGroups_ && !groups_.contains(key)) return true;
  auto [it, opened] = groups_.try_emplace(std::move(key));
  if (opened) {
    it->second.start = now;
    return true;
  }
  Group& g = it->second;
  // A window that ended without repeats and that expire has not closed yet
  // (the worker was busy sending): the alert opens a new one.
  if (g.suppressed == 0 && now >= g.start + quiet_) {
    g.start = now;
    return true;
  }
  ++g.suppressed;
  g.last = Summary{alert, origin, 0};
  return false;
}

std::vector<Summary> AlertWindows::expire(Clock::time_point now) {
  std::vector<Summary> due;
  for (auto it = groups_.begin(); it != groups_.end();) {
    Group& g = it->second;
    if (now < g.start + quiet_ && quiet_ > Clock::duration::zero()) {
      ++it;
      continue;
    }
    if (g.suppressed == 0 || !g.last) {
      it = groups_.erase(it);
      continue;
    }
    Summary s = std::move(*g.last);
    s.suppressed = g.suppressed;
    due.push_back(std::move(s));
    // With the period now 0 no new window opens: the group closes.
    if (quiet_ <= Clock::duration::zero()) {
      it = groups_.erase(it);
      continue;
    }
    g = Group{now, 0, std::nullopt};
    ++it;
  }
  return due;
}

std::vector<Summary> AlertWindows::flush() {
  std::vector<Summary> due;
  for (auto& [key, g] : groups_) {
    if (g.suppressed == 0 || !g.last) continue;
    Summary s = std::move(*g.last);
    s.suppressed = g.suppressed;
    due.push_back(std::move(s));
  }
  groups_.clear();
  return due;
}

std::optional<Clock::time_point> AlertWindows::nextEnd() const {
  std::optional<Clock::time_point> first;
  for (const auto& [key, g] : groups_) {
    const auto end = g.start + quiet_;
    if (!first || end < *first) first = end;
  }
  return first;
}

}  // namespace tarnvale::mail
