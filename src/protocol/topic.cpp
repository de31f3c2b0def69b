/*
 * Builds topics from their parts and takes them apart again. The builders differ only in the
 * suffix they pass to one shared function, and CustomTopic fills the template for whichever
 * builder it is given. The role names and role segments are mapped in both directions here, so the
 * two mappings must be changed together.
 */
#include "protocol/topic.h"

namespace tarnvale::protocol {
namespace {
std::string build(const TopicTemplate& t, std::string_view suffix) {
  std::string topic;
  // The 2 is for the two slashes; the suffix brings its own.
  topic.reserve(t.area.size() + t.roleSegment.size() + t.devId.size() + suffix.size() + 2);
  topic.append(t.area).append("/").append(t.roleSegment).append("/").append(t.devId).append(suffix);
  return topic;
}
}  // namespace

// The segments are views into the caller's text, which must outlive them. An empty topic gives one
// empty segment, and "a//b" gives three.
std::vector<std::string_view> splitTopic(std::string_view topic) {
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = topic.find('/');
    segments.push_back(topic.substr(0, slash));
    if (slash == std::string_view::npos) break;
    topic.remove_prefix(slash + 1);
  }
  return segments;
}

TopicIdentity getAreaRoleDevIdFromTopic(std::string_view topic) { return identityOf(splitTopic(topic)); }

TopicIdentity identityOf(const std::vector<std::string_view>& segments) {
  // The indexes below need three segments; further ones are ignored.
  if (segments.size() < 3) return {};
  TopicIdentity id{std::string(segments[0]), "", std::string(segments[2])};
  if (segments[1] == "devid") {
    id.role = "device";
  } else if (segments[1] == "aggid") {
    id.role = "aggserv";
  } else if (segments[1] == "+") {
    id.role = "+";
  }
  return id;
}

// Returns null for an unknown role, so a caller must test the result before making a string of it.
const char* roleSegmentOf(std::string_view role) {
  if (role == "device") return "devid";
  if (role == "aggserv") return "aggid";
  if (role == "+") return "+";
  return nullptr;
}

std::string TNbootReply(const TopicTemplate& t) { return build(t, kBootReplySuffix); }
std::string TCconfigUpdate(const TopicTemplate& t) { return build(t, kConfigUpdateSuffix); }
std::string TCfileFibContent(const TopicTemplate& t) { return build(t, "/cmd/file/fib/content"); }
std::string TCfileNatContent(const TopicTemplate& t) { return build(t, "/cmd/file/nat/content"); }
std::string TCfileFirewallContent(const TopicTemplate& t) { return build(t, "/cmd/file/firewall/content"); }

std::string CustomTopic(std::string_view devId, std::string_view role, std::string_view area, TopicBuilder builder) {
  const char* segment = roleSegmentOf(role);
  // A role outside the table: the wildcard, which no publication may carry.
  TopicTemplate t{std::string(area), std::string(role), segment != nullptr ? segment : "+", std::string(devId)};
  return builder(t);
}

// Finds the characters anywhere in the text, not just where they fill a whole level.
bool hasWildcard(std::string_view topic) { return topic.find_first_of("+#") != std::string_view::npos; }

}  // namespace tarnvale::protocol
