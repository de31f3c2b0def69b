/*
 * Takes topics apart and builds them again. splitTopic cuts at the slashes,
 * getAreaRoleDevIdFromTopic reads area, role and device id from the first three segments, and
 * CustomTopic turns such an identity and a builder into a full topic. Some tests chain the two
 * directions, so that a reply must land on the prefix of the inbound topic. A role without a
 * segment of its own ends up as "+" in the built topic, which hasWildcard then detects.
 */
#include "protocol/topic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvale::protocol {
namespace {

TEST(SplitTopic, KeepsEmptySegments) {
  struct Case {
    std::string_view topic;
    std::vector<std::string_view> segments;
  };
  // There is one segment more than there are slashes, so the empty topic still gives one empty
  // segment and "/" gives two.
  const Case kCases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"/", {"", ""}},
      {"a//b/", {"a", "", "b", ""}},
      {"/devid/A7", {"", "devid", "A7"}},
      {"local/devid/A7/notify/boot", {"local", "devid", "A7", "notify", "boot"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(splitTopic(c.topic), c.segments);
  }
}

TEST(GetAreaRoleDevIdFromTopic, ParsesAreaRoleAndDeviceId) {
  struct Case {
    std::string_view topic;
    std::string_view area, role, devId;
  };
  // The second segment is translated and not copied: "devid" gives "device", "aggid" gives
  // "aggserv" and "+" stays. In the last row the length 12 counts the NUL and the trailing \r\n,
  // which a plain literal would lose from the NUL on.
  const Case kCases[] = {
      {"local/devid/A7/notify/boot", "local", "device", "A7"},
      {"east/aggid/G2/report/config", "east", "aggserv", "G2"},
      {"local/+/A7/x", "local", "+", "A7"},
      // The role mapping is exact and case-sensitive; anything else is "".
      {"local/DEVID/A7/notify/boot", "local", "", "A7"},
      {"local/router/A7/notify/boot", "local", "", "A7"},
      {"local//A7/notify/boot", "local", "", "A7"},
      {"local/devid /A7", "local", "", "A7"},
      // Empty segments count.
      {"local/devid//notify/boot", "local", "device", ""},
      {"/devid/A7", "", "device", "A7"},
      {"local/devid/", "local", "device", ""},
      {"//", "", "", ""},
      // Exactly three segments; later ones are not looked at.
      {"local/devid/A7", "local", "device", "A7"},
      {"local/aggid/G2/a/b/c/d/e", "local", "aggserv", "G2"},
      // Fewer than three segments: three empty texts.
      {"", "", "", ""},
      {"local", "", "", ""},
      {"local/devid", "", "", ""},
      {"/", "", "", ""},
      // Segments are taken as they are, control characters included.
      {std::string_view("a\0b/devid/\r\n", 12), std::string_view("a\0b", 3), "device", "\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    const TopicIdentity id = getAreaRoleDevIdFromTopic(c.topic);
    EXPECT_EQ(id.area, c.area);
    EXPECT_EQ(id.role, c.role);
    EXPECT_EQ(id.devId, c.devId);
  }
}

TEST(RoleSegmentOf, MapsTheThreeRoles) {
  struct Case {
    std::string_view role;
    const char* segment;
  };
  // A null segment means the role is not in the table. "devid" is such a case: it is a topic
  // segment, not a role name.
  const Case kCases[] = {{"device", "devid"}, {"aggserv", "aggid"}, {"+", "+"},
                         {"", nullptr},       {"Device", nullptr},  {"devid", nullptr}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.role);
    const char* segment = roleSegmentOf(c.role);
    if (c.segment == nullptr) {
      EXPECT_EQ(segment, nullptr);
    } else {
      // A null pointer must end the test before the comparison. EXPECT_STREQ compares the
      // characters; EXPECT_EQ would compare two addresses.
      ASSERT_NE(segment, nullptr);
      EXPECT_STREQ(segment, c.segment);
    }
  }
}

TEST(CustomTopic, BuildsEveryBuilderForRolesInTheTable) {
  struct Case {
    // The arguments run devId, role, area, the reverse of their order in the topic. All three are
    // texts, so a swapped pair would still compile and only the expected topic would show it.
    std::string_view devId, role, area;
    TopicBuilder builder;
    std::string_view topic;
  };
  // An empty device id or area is kept as an empty level, "local/devid//notify/boot/reply", so the
  // remaining segments stay in place.
  const Case kCases[] = {
      {"A7", "device", "local", TNbootReply, "local/devid/A7/notify/boot/reply"},
      {"G2", "aggserv", "east", TCconfigUpdate, "east/aggid/G2/cmd/config/update"},
      {"A7", "device", "local", TCfileFibContent, "local/devid/A7/cmd/file/fib/content"},
      {"A7", "device", "local", TCfileNatContent, "local/devid/A7/cmd/file/nat/content"},
      {"A7", "device", "local", TCfileFirewallContent, "local/devid/A7/cmd/file/firewall/content"},
      {"A7", "+", "local", TNbootReply, "local/+/A7/notify/boot/reply"},
      {"", "device", "local", TNbootReply, "local/devid//notify/boot/reply"},
      {"A7", "device", "", TNbootReply, "/devid/A7/notify/boot/reply"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(CustomTopic(c.devId, c.role, c.area, c.builder), c.topic);
  }
}

TEST(CustomTopic, AnswersOnThePrefixTheDeviceSpokeOn) {
  struct Case {
    std::string_view inbound;
    TopicBuilder builder;
    std::string_view reply;
  };
  const Case kCases[] = {
      {"local/devid/A7/notify/boot", TNbootReply, "local/devid/A7/notify/boot/reply"},
      {"east/aggid/G2/notify/boot", TNbootReply, "east/aggid/G2/notify/boot/reply"},
      {"local/devid//notify/boot", TNbootReply, "local/devid//notify/boot/reply"},
      {"north/aggid/X9/report/config/md5", TCconfigUpdate, "north/aggid/X9/cmd/config/update"},
      {"west/devid/B3/report/file/nat/md5", TCfileNatContent, "west/devid/B3/cmd/file/nat/content"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.inbound);
    // Only the identity is carried over; the rest of the inbound topic is dropped and replaced by
    // the builder's part, as in "report/config/md5" answered on "cmd/config/update".
    const TopicIdentity id = getAreaRoleDevIdFromTopic(c.inbound);
    EXPECT_EQ(CustomTopic(id.devId, id.role, id.area, c.builder), c.reply);
  }
}

TEST(HasWildcard, FindsPlusAndHash) {
  struct Case {
    std::string_view topic;
    bool wildcard;
  };
  // The "#" in "A#7" counts although it is not a level of its own: MQTT allows neither character
  // anywhere in a topic that is published to.
  const Case kCases[] = {{"local/devid/A7/notify/boot/reply", false},
                         {"local/+/A7/notify/boot/reply", true},
                         {"local/devid/A#7/cmd", true},
                         {"+/+/+/notify/boot", true},
                         {"", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(hasWildcard(c.topic), c.wildcard);
  }
}

// A role outside the table has no segment: the topic carries the wildcard,
// and publishing refuses it.
TEST(CustomTopic, ARoleOutsideTheTableGivesTheWildcardSegment) {
  struct Case {
    std::string_view role;
    std::string_view topic;
  };
  // The empty role, "router" and "+" all give the same topic, so the role cannot be read back from
  // the result.
  const Case kCases[] = {
      {"", "local/+/A7/notify/boot/reply"},           {"router", "local/+/A7/notify/boot/reply"},
      {"+", "local/+/A7/notify/boot/reply"},          {"aggserv", "local/aggid/A7/notify/boot/reply"},
      {"device", "local/devid/A7/notify/boot/reply"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(CustomTopic("A7", c.role, "local", TNbootReply), c.topic);
  }
  // The reply to a boot message on local/router/A7/notify/boot.
  const TopicIdentity id = getAreaRoleDevIdFromTopic("local/router/A7/notify/boot");
  // "router" is parsed to the empty role, and that becomes "+" here: the reply would not go to the
  // topic level the message came from.
  const std::string reply = CustomTopic(id.devId, id.role, id.area, TNbootReply);
  EXPECT_EQ(reply, "local/+/A7/notify/boot/reply");
  EXPECT_TRUE(hasWildcard(reply));
}

}  // namespace
}  // namespace tarnvale::protocol
