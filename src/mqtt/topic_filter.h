#pragma once
// MQTT topic-filter matching: which subscription a received topic belongs to.
#include <string_view>

namespace tarnvale::mqtt {

// True when `topic` (a topic name) matches `filter`: "+" stands for exactly
// one level, a final "#" for the parent level and any number of levels below
// it. A topic beginning with "$" is matched by no filter whose first level is
// a wildcard. A "#" anywhere but as the whole last level matches nothing.
bool topicMatchesFilter(std::string_view filter, std::string_view topic);

}  // namespace tarnvale::mqtt
