#include "protocol/topic.h"

#include <atomic>

namespace tarnvale::protocol {
namespace {
std::atomic<bool> templatesAreWildcard{false};

std::string build(const TopicTemplate& t, std::string_view suffix) {
  std::string topic;
  topic.reserve(t.area.size() + t.roleSegment.size() + t.devId.size() + suffix.size() + 2);
  topic.append(t.area).append("/").append(t.roleSegment).append("/").append(t.devId).append(suffix);
  return topic;
}
}  // namespace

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

TopicIdentity getAreaRoleDevIdFromTopic(std::string_view topic) {
  const auto segments = splitTopic(topic);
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

const char* roleSegmentOf(std::string_view role) {
  if (role == "device") return "devid";
  if (role == "aggserv") return "aggid";
  if (role == "+") return "+";
  return nullptr;
}

TopicTemplate currentTemplate() {
  if (templatesAreWildcard.load(std::memory_order_acquire)) return {"+", "+", "+", "+"};
  return {"local", "device", "devid", "0"};
}

void setTemplatesToWildcard() { templatesAreWildcard.store(true, std::memory_order_release); }

std::string TNbootReply(const TopicTemplate& t) { return build(t, "/notify/boot/reply"); }
std::string TCconfigUpdate(const TopicTemplate& t) { return build(t, "/cmd/config/update"); }
std::string TCfileFibContent(const TopicTemplate& t) { return build(t, "/cmd/file/fib/content"); }
std::string TCfileNatContent(const TopicTemplate& t) { return build(t, "/cmd/file/nat/content"); }
std::string TCfileFirewallContent(const TopicTemplate& t) { return build(t, "/cmd/file/firewall/content"); }

std::string TNbootReply() { return TNbootReply(currentTemplate()); }
std::string TCconfigUpdate() { return TCconfigUpdate(currentTemplate()); }
std::string TCfileFibContent() { return TCfileFibContent(currentTemplate()); }
std::string TCfileNatContent() { return TCfileNatContent(currentTemplate()); }
std::string TCfileFirewallContent() { return TCfileFirewallContent(currentTemplate()); }

std::string CustomTopic(std::string_view devId, std::string_view role, std::string_view area, TopicBuilder builder) {
  TopicTemplate t = currentTemplate();
  t.devId = devId;
  t.role = role;
  if (const char* segment = roleSegmentOf(role)) t.roleSegment = segment;
  t.area = area;
  return builder(t);
}

bool hasWildcard(std::string_view topic) { return topic.find_first_of("+#") != std::string_view::npos; }

}  // namespace tarnvale::protocol
