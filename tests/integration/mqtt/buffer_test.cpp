// The client's publication buffer while it reconnects: what does not fit is
// refused with an error line naming the topic, never dropped in silence.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "mqtt/broker_client.h"
#include "mqtt/client_settings.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_env.h"

namespace tarnvale::mqtt {
namespace {

using namespace std::chrono_literals;
using tarnvale::testing::countOccurrences;
using tarnvale::testing::env;
using tarnvale::testing::LogCapture;

void stack(const std::string& action) {
  const std::string command = env("TARNVALE_REPO") + "/scripts/stack " + action + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class BufferTest : public ::testing::Test {
 protected:
  ~BufferTest() override { stack("start-one mosquitto"); }
  LogCapture log_{4};
};

TEST_F(BufferTest, PublicationsBeyondTheBufferAreRefusedWithAnErrorLine) {
  constexpr int kBuffered = 5;
  constexpr int kPublished = 8;
  ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 1883;
  settings.clientId = "tarnvale";
  settings.username = env("TARNVALE_TEST_MQTT_USER");
  settings.password = env("TARNVALE_TEST_MQTT_PASS");
  settings.maxBuffered = kBuffered;
  settings.connectPeriod = std::chrono::seconds(0);  // the first attempt at once
  SystemClock clock;
  metrics::Metrics metrics;
  auto created = BrokerClient::create(
      settings, {}, [](Message) {}, clock, metrics);
  ASSERT_FALSE(created.error) << created.error->text();
  BrokerClient& client = *created.value;
  client.start();
  ASSERT_TRUE(log_.waitFor(" Connected\n", 10s));
  ASSERT_TRUE(client.isConnected());

  stack("stop-one mosquitto");
  ASSERT_TRUE(log_.waitFor("Connect lost: ", 15s));
  const std::string topic = "test/buffer/" + std::to_string(::getpid());
  int accepted = 0;
  for (int i = 0; i < kPublished; ++i) accepted += client.publish(topic, 2, false, std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(accepted, kBuffered);
  EXPECT_EQ(countOccurrences(log_.text(), "publish on " + topic + " failed: "), kPublished - kBuffered);
}

}  // namespace
}  // namespace tarnvale::mqtt
