// Delivery: one message at a time, in order of arrival, on our own worker;
// a slow handler delays later messages but never the client itself.
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "broker_fixture.h"
#include "mqtt/pub.h"
#include "support/mqtt_test_client.h"
#include "support/process.h"

namespace tarnvale::mqtt::testing {
namespace {

using tarnvale::testing::countOccurrences;
using tarnvale::testing::MqttTestClient;

// Opened once by the test.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void await() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

TEST_F(BrokerTest, SlowHandlerNeitherBreaksTheConnectionNorReordersMessages) {
  constexpr int kBoot = 1;
  constexpr int kContentMd5 = 6;  // another QoS 2 filter
  Gate gate;
  Clock::time_point slowStarted;
  setHandler(kBoot, [&](const Message& m) {
    recorder_.add({kBoot, m.topic, m.payload});
    if (m.payload == "slow") {
      slowStarted = Clock::now();
      gate.await();
    }
  });
  const auto roundTrip = "test/alive/" + std::to_string(::getpid());
  MqttTestClient reader(MqttTestClient::deviceAccount("reader"));
  reader.subscribe(roundTrip, 2);
  startRun();
  ASSERT_TRUE(waitForLog(kConnected, 10s));
  awaitSubscriptions();

  MqttTestClient device(MqttTestClient::deviceAccount("device-T1"));
  device.publish(kRoutes[kBoot].sample, "slow", 2);
  ASSERT_TRUE(recorder_.waitForCount(1, 10s));
  const std::vector<std::string> later = {"m1", "m2", "m3", "m4", "m5"};
  for (const auto& p : later) device.publish(kRoutes[kBoot].sample, p, 2);
  device.publish(kRoutes[kContentMd5].sample, "other handler", 2);

  // While the handler is busy the client still works both ways.
  pub(client(), roundTrip, 2, false, std::string_view("alive"));
  EXPECT_TRUE(reader.waitForCount(1, 10s)) << "publishing stalled behind a busy handler";
  // Hold the handler several seconds, as a slow database or mail server would.
  std::this_thread::sleep_until(slowStarted + 6s);
  EXPECT_EQ(recorder_.all().size(), 1u) << "a second handler ran beside the slow one";
  gate.open();

  ASSERT_TRUE(recorder_.waitForCount(7, 10s));
  const auto got = recorder_.all();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0].payload, "slow");
  for (std::size_t i = 0; i < later.size(); ++i) EXPECT_EQ(got[i + 1].payload, later[i]);
  EXPECT_EQ(got[6].slot, kContentMd5);
  EXPECT_EQ(got[6].payload, "other handler");
  EXPECT_EQ(countOccurrences(logText(), "Connect lost"), 0);
  EXPECT_TRUE(client().hasConnected());
}

}  // namespace
}  // namespace tarnvale::mqtt::testing
