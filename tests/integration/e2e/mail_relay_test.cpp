// A mail relay that accepts the connection and then says nothing holds no
// reply: alerts wait for it on the mail worker, devices do not.
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "service_fixture.h"
#include "support/silent_server.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using MailRelay = ServiceTest;

void stack(const std::string& action) {
  const std::string command = env("TARNVALE_REPO") + "/scripts/stack " + action + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST_F(MailRelay, ASilentRelayDelaysNoReply) {
  constexpr int kRegistered = 20;
  for (int i = 0; i < kRegistered; ++i) addDevice(fmt::format("R{:02}", i), "cloud");
  stack("stop-one smtp");
  {
    SilentServer silentRelay(465);
    device_->publish("local/devid/Z9/notify/boot", bootPayload("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "dev_boot"));
    for (int i = 0; i < kRegistered; ++i) {
      device_->publish(fmt::format("local/devid/R{:02}/notify/boot", i),
                       bootPayload("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "dev_boot"));
    }
    // The relay holds the unregistered device's alert for its whole connect
    // limit (10 s); every reply comes well before that.
    const auto unregistered = device_->waitForTopic("local/devid/Z9/notify/boot/reply", 1, 8s);
    ASSERT_EQ(unregistered.size(), 1U);
    EXPECT_NE(unregistered[0].payload.find(R"("data":{"code":2})"), std::string::npos);
    for (int i = 0; i < kRegistered; ++i) {
      const auto topic = fmt::format("local/devid/R{:02}/notify/boot/reply", i);
      const auto replies = device_->waitForTopic(topic, 1, 8s);
      ASSERT_EQ(replies.size(), 1U) << topic;
      EXPECT_NE(replies[0].payload.find(R"("data":{"code":1})"), std::string::npos);
    }
    EXPECT_EQ(silentRelay.accepted(), 1) << "the alert was on its way to the relay";
  }  // the relay hangs up: the alert fails and is told
  EXPECT_TRUE(waitForLog("Create smpt client error:", 30s));
  stack("start-one smtp");
}

}  // namespace
}  // namespace tarnvale::testing
