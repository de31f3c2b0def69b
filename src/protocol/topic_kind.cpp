/*
 * Classifies a received topic and records where its levels lie. The topic is split once into
 * offsets, which serve both to cut out area, role segment and device id and to compare the levels
 * with each filter in the table. TopicView then cuts its pieces from the text by these offsets, so
 * the text must outlive the view and be the one that was parsed.
 */
#include "protocol/topic_kind.h"

namespace tarnvale::protocol {
namespace {

// A topic has at most this many levels worth looking at: the longest filter's.
constexpr std::size_t kMaxLevels = 8;

// Begin and end offsets of each level, in fixed arrays so that splitting allocates nothing. Only
// the first `count` entries are meaningful.
struct Levels {
  std::array<std::uint32_t, kMaxLevels> begin{};
  std::array<std::uint32_t, kMaxLevels> end{};
  std::size_t count = 0;
  bool tooMany = false;
};

Levels split(std::string_view topic) {
  Levels l;
  std::size_t start = 0;
  while (true) {
    const auto slash = topic.find('/', start);
    const auto stop = slash == std::string_view::npos ? topic.size() : slash;
    // Checked before storing, so a ninth level sets the flag and the first eight stay usable: such
    // a topic still has an identity but matches no filter.
    if (l.count == kMaxLevels) {
      l.tooMany = true;
      return l;
    }
    l.begin[l.count] = static_cast<std::uint32_t>(start);
    l.end[l.count] = static_cast<std::uint32_t>(stop);
    ++l.count;
    if (slash == std::string_view::npos) return l;
    start = slash + 1;
  }
}

// MQTT matching of a filter made of "+" and words, no "#".
bool matches(std::string_view filter, std::string_view topic, const Levels& levels) {
  std::size_t level = 0;
  std::size_t start = 0;
  while (true) {
    // The filter has more levels than the topic.
    if (level == levels.count) return false;
    const auto slash = filter.find('/', start);
    const auto word = filter.substr(start, slash == std::string_view::npos ? filter.size() - start : slash - start);
    const auto got = topic.substr(levels.begin[level], levels.end[level] - levels.begin[level]);
    if (word != "+" && word != got) return false;
    ++level;
    // The filter is used up; a match needs the topic to end here too, so "+/+/+/report/config"
    // does not take a topic that goes on with "/md5".
    if (slash == std::string_view::npos) return level == levels.count;
    start = slash + 1;
  }
}

}  // namespace

std::string_view labelOf(TopicKind kind) { return kind == TopicKind::Other ? "other" : ruleOf(kind).label; }

// Indexes the table by the kind's number, so the rows must keep the enum's order. Other has no row
// and would index past the end.
const TopicKindRule& ruleOf(TopicKind kind) { return kTopicKindRules[indexOf(kind)]; }

TopicKind kindOfFilter(std::string_view filter) {
  for (const auto& rule : kTopicKindRules) {
    // Compares the filter texts as they are; "+" has no special meaning here.
    if (rule.filter == filter) return rule.kind;
  }
  return TopicKind::Other;
}

TopicParts parseTopic(std::string_view topic) {
  TopicParts parts;
  const Levels levels = split(topic);
  // The identity is set ahead of the kind, so a topic of an unknown kind keeps it.
  if (levels.count >= 3) {
    parts.hasIdentity = true;
    parts.areaEnd = levels.end[0];
    parts.roleEnd = levels.end[1];
    parts.devIdEnd = levels.end[2];
  }
  // Wildcard filters never match a topic that starts with "$".
  if (levels.tooMany || levels.count < 4 || topic.front() == '$') return parts;
  for (const auto& rule : kTopicKindRules) {
    if (!matches(rule.filter, topic, levels)) continue;
    parts.kind = rule.kind;
    if (rule.kind == TopicKind::FileMd5Report || rule.kind == TopicKind::FileContentMd5) {
      // In both file filters the file kind is the sixth level, index 5: in
      // "a/devid/d1/report/file/fib/md5" it is "fib".
      parts.fileKindBegin = levels.begin[5];
      parts.fileKindEnd = levels.end[5];
    }
    break;
  }
  return parts;
}

std::string_view TopicView::area() const { return parts_.hasIdentity ? topic_.substr(0, parts_.areaEnd) : ""; }

std::string_view TopicView::roleSegment() const {
  // The + 1 and - 1 leave out the slash at areaEnd.
  return parts_.hasIdentity ? topic_.substr(parts_.areaEnd + 1, parts_.roleEnd - parts_.areaEnd - 1) : "";
}

std::string_view TopicView::devId() const {
  return parts_.hasIdentity ? topic_.substr(parts_.roleEnd + 1, parts_.devIdEnd - parts_.roleEnd - 1) : "";
}

std::string_view TopicView::role() const {
  const auto segment = roleSegment();
  if (segment == "devid") return "device";
  if (segment == "aggid") return "aggserv";
  if (segment == "+") return "+";
  return "";
}

std::string_view TopicView::device() const { return parts_.hasIdentity ? topic_.substr(0, parts_.devIdEnd) : ""; }

std::string_view TopicView::afterDevice() const { return parts_.hasIdentity ? topic_.substr(parts_.devIdEnd) : ""; }

std::string_view TopicView::fileKind() const {
  // Both offsets stay 0 for other kinds, which gives an empty view.
  return topic_.substr(parts_.fileKindBegin, parts_.fileKindEnd - parts_.fileKindBegin);
}

std::string TopicView::replyTopic(std::string_view suffix) const {
  std::string topic;
  // A known role, "+" included, lets the start of the topic be copied in one piece. Otherwise
  // "a/x/d1" with suffix "/s" gives "a/+/d1/s".
  if (!role().empty()) {
    topic.reserve(parts_.devIdEnd + suffix.size());
    topic.append(device()).append(suffix);
    return topic;
  }
  topic.append(area()).append("/+/").append(devId()).append(suffix);
  return topic;
}

}  // namespace tarnvale::protocol
