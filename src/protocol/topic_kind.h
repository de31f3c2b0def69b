#pragma once
// The kinds of device message the service takes, in one table: the filter
// subscribed for each, and the label it is counted under. A received topic
// is taken apart once, at intake, into its kind and the positions of its
// levels; lanes, dispatch, counters, log subjects and handlers all read that.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnvale::protocol {

enum class TopicKind : std::uint8_t {
  Boot,
  ConfigReport,
  ConfigMd5Notify,
  ConfigMd5Report,
  FileMd5Report,
  FileContentMd5,
  ModemRevision,
  Other,  // matches no filter of the table
};
inline constexpr std::size_t kTopicKindCount = static_cast<std::size_t>(TopicKind::Other) + 1;
constexpr std::size_t indexOf(TopicKind kind) { return static_cast<std::size_t>(kind); }

struct TopicKindRule {
  TopicKind kind;
  // Subscribed as it stands: "+" is one level, empty ones included.
  std::string_view filter;
  // The words after the device id, the file kind level left out, so that
  // the counters' label set stays small.
  std::string_view label;
};

inline constexpr std::array<TopicKindRule, kTopicKindCount - 1> kTopicKindRules{{
    {TopicKind::Boot, "+/+/+/notify/boot", "notify/boot"},
    {TopicKind::ConfigReport, "+/+/+/report/config", "report/config"},
    {TopicKind::ConfigMd5Notify, "+/+/+/notify/config/md5", "notify/config/md5"},
    {TopicKind::ConfigMd5Report, "+/+/+/report/config/md5", "report/config/md5"},
    {TopicKind::FileMd5Report, "+/+/+/report/file/+/md5", "report/file/md5"},
    {TopicKind::FileContentMd5, "+/+/+/cmd/file/+/content/md5", "cmd/file/content/md5"},
    {TopicKind::ModemRevision, "+/devid/+/notify/network/modem/revision", "notify/network/modem/revision"},
}};

// The rule's label; "other" for Other.
std::string_view labelOf(TopicKind kind);
const TopicKindRule& ruleOf(TopicKind kind);  // not for Other
// The kind whose rule has `filter`; Other when none has.
TopicKind kindOfFilter(std::string_view filter);

// Where the levels of a received topic are, as offsets into its text.
struct TopicParts {
  TopicKind kind = TopicKind::Other;
  bool hasIdentity = false;  // three levels or more
  std::uint32_t areaEnd = 0;
  std::uint32_t roleEnd = 0;   // the role segment is (areaEnd, roleEnd)
  std::uint32_t devIdEnd = 0;  // the device id is (roleEnd, devIdEnd)
  std::uint32_t fileKindBegin = 0;
  std::uint32_t fileKindEnd = 0;  // the file topics' file kind level; empty otherwise
};

// One pass over `topic`: its kind (the first rule whose filter it matches)
// and its levels. Never fails.
TopicParts parseTopic(std::string_view topic);

// A received topic with its parts; views into the topic's text.
class TopicView {
 public:
  TopicView(std::string_view topic, const TopicParts& parts) : topic_(topic), parts_(parts) {}
  // A topic not taken apart yet (alerts carry the text).
  explicit TopicView(std::string_view topic) : TopicView(topic, parseTopic(topic)) {}

  TopicKind kind() const { return parts_.kind; }
  std::string_view text() const { return topic_; }
  // Empty when the topic has fewer than three levels.
  std::string_view area() const;
  std::string_view roleSegment() const;
  std::string_view devId() const;
  // "device" for "devid", "aggserv" for "aggid", "+" for "+"; empty otherwise.
  std::string_view role() const;
  // "area/role segment/device id": the levels every reply starts with.
  std::string_view device() const;
  // What follows the device id ("/notify/boot"); empty without one.
  std::string_view afterDevice() const;
  std::string_view fileKind() const;

  // The topic of a reply to this device: its area, role segment and device
  // id, then `suffix`. A role segment outside the table gives "+" there, as
  // CustomTopic does, so that the reply is refused as a wildcard topic.
  std::string replyTopic(std::string_view suffix) const;

 private:
  std::string_view topic_;
  TopicParts parts_;
};

}  // namespace tarnvale::protocol
