#pragma once
// Topic grammar: <area>/<role segment>/<device id><suffix>.
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::protocol {

// Area, role ("device", "aggserv", "+" or "") and device id of a topic.
struct TopicIdentity {
  std::string area;
  std::string role;
  std::string devId;
};

// Splits at every "/", keeping empty segments.
std::vector<std::string_view> splitTopic(std::string_view topic);

// Fewer than three segments give three empty texts; an unknown role segment
// gives the empty role. Never fails.
TopicIdentity getAreaRoleDevIdFromTopic(std::string_view topic);
// The same from a topic already split.
TopicIdentity identityOf(const std::vector<std::string_view>& segments);

// The four values a topic is built from.
struct TopicTemplate {
  std::string area;
  std::string role;
  std::string roleSegment;
  std::string devId;
};

// "device" -> "devid", "aggserv" -> "aggid", "+" -> "+"; other roles have none.
const char* roleSegmentOf(std::string_view role);

using TopicBuilder = std::string (*)(const TopicTemplate&);

// What the builders below add after "area/role segment/device id".
inline constexpr std::string_view kBootReplySuffix = "/notify/boot/reply";
inline constexpr std::string_view kConfigUpdateSuffix = "/cmd/config/update";

std::string TNbootReply(const TopicTemplate& t);
std::string TCconfigUpdate(const TopicTemplate& t);
std::string TCfileFibContent(const TopicTemplate& t);
std::string TCfileNatContent(const TopicTemplate& t);
std::string TCfileFirewallContent(const TopicTemplate& t);

// The topic `builder` gives for one device. A role outside the table has no
// segment of its own: the topic then carries the wildcard "+" there, and
// publishing refuses it (see hasWildcard). Pure, so any thread may call it.
std::string CustomTopic(std::string_view devId, std::string_view role, std::string_view area, TopicBuilder builder);

// True when a topic name carries an MQTT wildcard and so must not be published.
bool hasWildcard(std::string_view topic);

}  // namespace tarnvale::protocol
