// What pub does with a record before it reaches the broker, and the client
// settings the library refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/broker_client.h"
#include "mqtt/default_handler.h"
#include "mqtt/pub.h"
#include "protocol/records.h"
#include "protocol/topic.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace tarnvale::mqtt {
namespace {

using tarnvale::testing::LogCapture;

struct Published {
  std::string topic;
  std::string bytes;
};

// Stands in for the broker client. A test sets connected and accept to choose how it answers, then
// reads from published what got through.
class RecordingPublisher final : public Publisher {
 public:
  bool connected = true;
  bool accept = true;
  std::vector<Published> published;
  bool hasConnected() const override { return connected; }
  // Only accepted publications are recorded, with topic and bytes; the other two arguments are
  // ignored, so no test here can check them.
  bool publish(const std::string& topic, int, bool, const std::string& bytes) override {
    if (accept) published.push_back({topic, bytes});
    return accept;
  }
};

// Counts matches that do not overlap. The needle must not be empty, or the search would stay at
// one place and never end.
int count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(Pub, EncodesPublishesAndLogsTopicAndBytes) {
  LogCapture log(4);
  RecordingPublisher broker;
  pub(broker, "local/devid/A7/cmd/file/fib/content", 2, false, std::string_view("a<b"));
  ASSERT_EQ(broker.published.size(), 1u);
  EXPECT_EQ(broker.published[0].bytes, "\"a\\u003cb\"");
  // The log shows the same encoded bytes that went out. The newline at the end of the needle makes
  // sure nothing follows them on the line.
  EXPECT_EQ(count(log.text(), " .pub() local/devid/A7/cmd/file/fib/content \"a\\u003cb\"\n"), 1) << log.text();
}

TEST(Pub, WhatIsNotPublishedLeavesALineAndNoPublication) {
  struct Case {
    const char* what;
    bool connected;
    bool accepted;
    const char* topic;
    double value;
    const char* line;
  };
  // Each case has one obstacle and is otherwise fit to publish, so the expected line can be traced
  // to that obstacle. NaN serves as the value that cannot be encoded, because JSON has no form for
  // it.
  const Case cases[] = {
      {"before the first connection", false, true, "local/devid/A7/notify/boot/reply", 1, "warning"},
      {"a wildcard topic", true, true, "local/+/A7/notify/boot/reply", 1,
       "refusing to publish on wildcard topic local/+/A7/notify/boot/reply"},
      {"a multi-level wildcard", true, true, "local/devid/#", 1, "refusing to publish on wildcard topic local/devid/#"},
      {"a record that cannot be encoded", true, true, "local/devid/A7/cmd/config/update", std::nan(""),
       "marshal json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    // accept stays true, so a single call of publish would be enough to leave an entry in
    // published and fail the case.
    RecordingPublisher broker;
    broker.connected = c.connected;
    protocol::PCconfigUpdate update;
    update.Data = protocol::PCdataConfigUpdate{{protocol::Cfg{"kel.json", c.value}}};
    pub(broker, c.topic, 2, false, update);
    EXPECT_TRUE(broker.published.empty());
    // Exactly one line: a refusal must be neither silent nor told twice.
    EXPECT_EQ(count(log.text(), c.line), 1) << log.text();
    if (!c.connected) {
      EXPECT_EQ(count(log.text(), "mqtt is not connected"), 1);
    }
  }
}

TEST(Pub, APublicationTheClientRefusesIsNotLoggedAsSent) {
  LogCapture log(4);
  RecordingPublisher broker;
  broker.accept = false;
  pub(broker, "local/devid/A7/notify/boot/reply", 2, false, std::string_view("x"));
  // Looks for the topic followed by the encoded payload, the form a sent record is logged in, so a
  // message about the refusal may still name the topic.
  EXPECT_EQ(log.text().find("local/devid/A7/notify/boot/reply \"x\""), std::string::npos);
}

TEST(DefaultMessageHandler, LogsPayloadAndTopicAtDebug) {
  {
    // Level 5 lets debug lines through and level 4 does not. Each capture has its own block, so
    // the first has ended before the second begins.
    LogCapture log(5);
    defaultMessageHandler(Message{"a/b", "hello"});
    EXPECT_NE(log.text().find("Received message: hello from topic: a/b"), std::string::npos);
  }
  {
    LogCapture log(4);
    defaultMessageHandler(Message{"a/b", "hello"});
    EXPECT_EQ(log.text(), "");
  }
}

TEST(InitMQTT, MakesNoConnection) {
  LogCapture log(4);
  ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 1;
  settings.clientId = "tarnvale";
  settings.username = "user";
  settings.password = "pass";
  tarnvale::testing::FakeClock clock;
  metrics::Metrics metrics;
  auto client = initMQTT(
      settings, {{"a/+", 0}}, [](Message) {}, clock, metrics);
  ASSERT_FALSE(client.error) << client.error->text();
  EXPECT_FALSE(client.value->hasConnected());
  // An attempt that failed could also leave the client unconnected, so the empty log is checked as
  // well.
  EXPECT_EQ(log.text(), "");
}

TEST(InitMQTT, SettingsTheLibraryRefusesAreAnErrorNamingThem) {
  LogCapture log(4);
  ClientSettings settings;
  settings.clientId = "tarnvale";
  // MQTT carries at most 65,535 bytes of user name.
  settings.username = std::string(70000, 'u');
  settings.password = "pass";
  tarnvale::testing::FakeClock clock;
  metrics::Metrics metrics;
  const auto client = initMQTT(
      settings, {}, [](Message) {}, clock, metrics);
  ASSERT_TRUE(client.error);
  // Finding the text at position 0 means the message starts with it and names the setting at
  // fault.
  EXPECT_EQ(client.error->text().rfind("cannot create the MQTT client: user name", 0), 0u) << client.error->text();
  // The password was set together with the refused user name and must not reach the log.
  EXPECT_EQ(log.text().find("pass"), std::string::npos);
}

}  // namespace
}  // namespace tarnvale::mqtt

namespace tarnvale::mqtt {
namespace {

// With a share group the broker hands each message to just one member of the group. Filters marked
// for every instance stay without the prefix, so that all instances receive those messages.
TEST(SubscribedFilter, ShareGroupPrefixesEveryFilterButThoseForEveryInstance) {
  struct Case {
    TopicFilter filter;
    std::string_view group;
    std::string_view subscribed;
  };
  // An empty group means no sharing, and the filter goes out as it is, whatever its flag says.
  const Case cases[] = {
      {{"+/+/+/notify/boot", 2, false}, "", "+/+/+/notify/boot"},
      {{"+/+/+/notify/boot", 2, false}, "fleet", "$share/fleet/+/+/+/notify/boot"},
      {{"+/+/+/cmd/file/+/content/md5", 2, true}, "fleet", "+/+/+/cmd/file/+/content/md5"},
      {{"+/+/+/cmd/file/+/content/md5", 2, true}, "", "+/+/+/cmd/file/+/content/md5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subscribed);
    EXPECT_EQ(subscribedFilter(c.filter, std::string(c.group)), c.subscribed);
  }
}

}  // namespace
}  // namespace tarnvale::mqtt
