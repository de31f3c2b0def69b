// The process-wide client without a broker: what pub and publishEncoded do
// before any connection, and what initMQTT sets up.
#include "mqtt/broker_task.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "config/config.h"
#include "log_capture.h"
#include "mqtt/default_handler.h"
#include "mqtt/pub.h"
#include "protocol/topic.h"

namespace tarnvale::mqtt {
namespace {

using testing::LogCapture;

int count(const std::string& text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(Pub, BeforeAnyClientWarnsAndDrops) {
  LogCapture log;
  pub("local/devid/A7/notify/boot/reply", 2, false, std::string_view("text"));
  const auto text = log.text();
  EXPECT_EQ(count(text, "mqtt is not connected"), 1);
  EXPECT_NE(text.find("warning"), std::string::npos);
  EXPECT_EQ(text.find("\"text\""), std::string::npos);  // nothing encoded or published
}

TEST(PublishEncoded, RefusesWildcardTopics) {
  struct Case {
    const char* topic;
  };
  constexpr Case kCases[] = {{"local/+/A7/notify/boot/reply"}, {"local/devid/#"}, {"+"}, {"a/b+c"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.topic);
    LogCapture log;
    publishEncoded(c.topic, 2, false, "{}");
    const auto text = log.text();
    EXPECT_EQ(count(text, std::string("refusing to publish on wildcard topic ") + c.topic), 1);
    EXPECT_EQ(text.find("mqtt is not connected"), std::string::npos);  // refused before anything else
  }
}

TEST(DefaultMessageHandler, LogsPayloadAndTopicAtDebug) {
  {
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

TEST(InitMQTT, SetsTemplatesToWildcardAndStaysDisconnected) {
  LogCapture log;
  config::config().Mqtt = {"127.0.0.1", 1, "user", "pass"};
  ASSERT_FALSE(initMQTT());
  EXPECT_EQ(protocol::TNbootReply(), "+/+/+/notify/boot/reply");
  EXPECT_FALSE(isConnected());
  pub("local/devid/A7/notify/boot/reply", 2, false, std::string_view("text"));
  EXPECT_EQ(count(log.text(), "mqtt is not connected"), 1);
  resetForTests();
  EXPECT_FALSE(isConnected());
  EXPECT_EQ(log.text().find("pass"), std::string::npos);
}

TEST(InitMQTT, SettingsTheLibraryRefusesAreAnErrorNamingThem) {
  LogCapture log;
  // MQTT carries at most 65,535 bytes of user name.
  config::config().Mqtt = {"127.0.0.1", 1, std::string(70000, 'u'), "pass"};
  const auto err = initMQTT();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text().rfind("cannot create the MQTT client: user name", 0), 0u) << err->text();
  EXPECT_FALSE(isConnected());
  EXPECT_EQ(log.text().find("pass"), std::string::npos);
  resetForTests();
}

}  // namespace
}  // namespace tarnvale::mqtt
