#include "protocol/topic_kind.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "mqtt/subscription.h"
#include "protocol/topic.h"

namespace tarnvale::protocol {
namespace {

// What a received message carries from intake on: one pass over its topic.
TEST(TopicAtIntake, TheMessageCarriesItsKindAndLevels) {
  struct Case {
    std::string_view topic;
    TopicKind kind;
    std::string_view area;
    std::string_view roleSegment;
    std::string_view devId;
    std::string_view fileKind;
  };
  const Case cases[] = {
      {"local/devid/A7/notify/boot", TopicKind::Boot, "local", "devid", "A7", ""},
      {"east/aggid/G2/notify/boot", TopicKind::Boot, "east", "aggid", "G2", ""},
      {"local/devid/A7/report/config", TopicKind::ConfigReport, "local", "devid", "A7", ""},
      {"local/devid/A7/notify/config/md5", TopicKind::ConfigMd5Notify, "local", "devid", "A7", ""},
      {"local/devid/A7/report/config/md5", TopicKind::ConfigMd5Report, "local", "devid", "A7", ""},
      {"local/devid/A7/report/file/nat/md5", TopicKind::FileMd5Report, "local", "devid", "A7", "nat"},
      {"local/aggid/T2/cmd/file/firewall/content/md5", TopicKind::FileContentMd5, "local", "aggid", "T2", "firewall"},
      {"local/devid/A7/notify/network/modem/revision", TopicKind::ModemRevision, "local", "devid", "A7", ""},
      // Modems are reported by devices only: the filter names "devid".
      {"local/aggid/G2/notify/network/modem/revision", TopicKind::Other, "local", "aggid", "G2", ""},
      {"local/devid/A7/notify/boot/reply", TopicKind::Other, "local", "devid", "A7", ""},
      {"local/devid/A7/NOTIFY/boot", TopicKind::Other, "local", "devid", "A7", ""},
      {"//A7/notify/boot", TopicKind::Boot, "", "", "A7", ""},
      {"local/devid//notify/boot", TopicKind::Boot, "local", "devid", "", ""},
      {"$SYS/devid/A7/notify/boot", TopicKind::Other, "$SYS", "devid", "A7", ""},
      {"a/b/c/d/e/f/g/h/i/j/k/l", TopicKind::Other, "a", "b", "c", ""},
      {"a/b", TopicKind::Other, "", "", "", ""},
      {"", TopicKind::Other, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    const mqtt::Message m{std::string(c.topic), "payload"};
    EXPECT_EQ(m.kind(), c.kind);
    EXPECT_EQ(m.from().area(), c.area);
    EXPECT_EQ(m.from().roleSegment(), c.roleSegment);
    EXPECT_EQ(m.from().devId(), c.devId);
    EXPECT_EQ(m.from().fileKind(), c.fileKind);
  }
}

// Each kind's filter is the one subscribed, and a topic of the kind matches
// it: the table cannot say one thing to the broker and another to intake.
TEST(TopicAtIntake, EachKindIsFoundByItsFilter) {
  for (const auto& rule : kTopicKindRules) {
    SCOPED_TRACE(rule.filter);
    EXPECT_EQ(kindOfFilter(rule.filter), rule.kind);
    std::string topic(rule.filter);
    for (auto plus = topic.find('+'); plus != std::string::npos; plus = topic.find('+')) topic.replace(plus, 1, "x");
    if (topic.starts_with("x/x/")) topic.replace(2, 1, "devid");
    EXPECT_EQ(parseTopic(topic).kind, rule.kind) << topic;
  }
  EXPECT_EQ(kindOfFilter("+/+/+/notify/boot/reply"), TopicKind::Other);
}

// Replies go back to the levels the message came from; a role segment
// outside the table gives the wildcard, as CustomTopic does.
TEST(TopicAtIntake, ReplyTopicsAreTheOnesTheBuildersMake) {
  for (const std::string_view topic :
       {"local/devid/A7/notify/boot", "east/aggid/G2/notify/boot", "local/router/A7/notify/boot", "x//D/notify/boot"}) {
    SCOPED_TRACE(topic);
    const mqtt::Message m{std::string(topic), ""};
    const auto from = m.from();
    EXPECT_EQ(from.replyTopic(kBootReplySuffix), CustomTopic(from.devId(), from.role(), from.area(), TNbootReply));
    EXPECT_EQ(from.replyTopic(kConfigUpdateSuffix),
              CustomTopic(from.devId(), from.role(), from.area(), TCconfigUpdate));
  }
}

}  // namespace
}  // namespace tarnvale::protocol
