#include "mqtt/topic_filter.h"

namespace tarnvale::mqtt {
namespace {

// Takes the next level off `rest`; false when there is none left.
bool nextLevel(std::string_view& rest, bool& exhausted, std::string_view& level) {
  if (exhausted) return false;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    level = rest;
    exhausted = true;
  } else {
    level = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
  }
  return true;
}

}  // namespace

bool topicMatchesFilter(std::string_view filter, std::string_view topic) {
  if (filter.empty() || topic.empty()) return false;
  // $SYS and the like are reserved: wildcards at the first level never reach them.
  if (topic.front() == '$' && (filter.front() == '+' || filter.front() == '#')) return false;

  bool filterDone = false;
  bool topicDone = false;
  std::string_view f;
  std::string_view t;
  while (nextLevel(filter, filterDone, f)) {
    if (f == "#") return filterDone;  // only valid as the whole last level
    if (!nextLevel(topic, topicDone, t)) return false;
    if (f != "+" && f != t) return false;
  }
  return topicDone;
}

}  // namespace tarnvale::mqtt
