// The client's publication buffer while it reconnects: what does not fit is
// refused with an error line naming the topic, never dropped in silence.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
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

ClientSettings stackSettings() {
  ClientSettings settings;
  settings.host = "127.0.0.1";
  settings.port = 1883;
  settings.clientId = "tarnvale";
  settings.username = env("TARNVALE_TEST_MQTT_USER");
  settings.password = env("TARNVALE_TEST_MQTT_PASS");
  settings.connectPeriod = std::chrono::seconds(0);  // the first attempt at once
  return settings;
}

class BufferTest : public ::testing::Test {
 protected:
  ~BufferTest() override { stack("start-one mosquitto"); }

  // A client that connected, then lost the broker.
  void connectThenLoseTheBroker(const ClientSettings& settings) {
    log_.clear();
    auto created = BrokerClient::create(
        settings, {}, [](Message) {}, clock_, metrics_);
    ASSERT_FALSE(created.error) << created.error->text();
    client_ = std::move(created.value);
    client_->start();
    ASSERT_TRUE(log_.waitFor(" Connected\n", 10s));
    ASSERT_TRUE(client_->hasConnected());
    stack("stop-one mosquitto");
    ASSERT_TRUE(log_.waitFor("Connect lost: ", 15s));
  }

  LogCapture log_{4};
  SystemClock clock_;
  metrics::Metrics metrics_;
  std::unique_ptr<BrokerClient> client_;
};

TEST_F(BufferTest, PublicationsBeyondTheBufferAreRefusedWithAnErrorLine) {
  constexpr int kBuffered = 5;
  constexpr int kPublished = 8;
  ClientSettings settings = stackSettings();
  settings.maxBuffered = kBuffered;
  ASSERT_NO_FATAL_FAILURE(connectThenLoseTheBroker(settings));
  BrokerClient& client = *client_;
  const std::string topic = "test/buffer/" + std::to_string(::getpid());
  int accepted = 0;
  for (int i = 0; i < kPublished; ++i) accepted += client.publish(topic, 2, false, std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(accepted, kBuffered);
  EXPECT_EQ(countOccurrences(log_.text(), "publish on " + topic + " failed: "), kPublished - kBuffered);
}

// At the byte bound as at the count bound: what does not fit is refused with
// an error line naming the topic, and the bytes held stay within the bound.
// A single publication larger than the bound goes when nothing is held.
TEST_F(BufferTest, PublicationsBeyondTheByteBoundAreRefusedWithAnErrorLine) {
  constexpr std::size_t kBound = 1U << 20;
  ClientSettings settings = stackSettings();
  settings.maxBufferedBytes = kBound;
  ASSERT_NO_FATAL_FAILURE(connectThenLoseTheBroker(settings));
  const std::string topic = "test/buffer/" + std::to_string(::getpid());
  const std::size_t each = topic.size() + (300U << 10);
  EXPECT_TRUE(client_->publish(topic, 2, false, std::string(3U << 20, 'L'))) << "one larger than the bound";
  EXPECT_FALSE(client_->publish(topic, 2, false, "x"));
  EXPECT_EQ(client_->heldPublicationBytes(), topic.size() + (3U << 20));
  EXPECT_EQ(metrics_.snapshot().heldBytes[static_cast<std::size_t>(metrics::HeldBytes::Outgoing)],
            topic.size() + (3U << 20));

  // A fresh client, nothing held: 300 KiB publications, three fit in 1 MiB.
  client_.reset();
  stack("start-one mosquitto");
  ASSERT_NO_FATAL_FAILURE(connectThenLoseTheBroker(settings));
  int accepted = 0;
  for (int i = 0; i < 8; ++i) accepted += client_->publish(topic, 2, false, std::string(300U << 10, 'a')) ? 1 : 0;
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(client_->heldPublicationBytes(), 3 * each);
  EXPECT_LE(client_->heldPublicationBytes(), kBound);
  EXPECT_EQ(countOccurrences(log_.text(), "publish on " + topic + " failed: " + std::to_string(3 * each) +
                                              " bytes of publications are waiting for the broker"),
            5);
  EXPECT_EQ(countOccurrences(log_.text(), "publish on " + topic + " failed: "), 5);
}

}  // namespace
}  // namespace tarnvale::mqtt
