// The service is killed (SIGKILL) in the middle of a burst of first boots and
// a running push, and started again: no device has two boot rows, and no
// push stays locked.
#include <fmt/format.h>

#include <csignal>
#include <string>
#include <vector>

#include "fault_fixture.h"

namespace tarnvale::testing {
namespace {

using ServiceKill = FaultTest;

constexpr int kDevices = 200;
constexpr int kBoots = 1000;

std::string deviceOf(int boot) { return fmt::format("K{:03}", boot % kDevices); }

TEST_F(ServiceKill, RestartLeavesNoDuplicateBootRowAndNoLockedPush) {
  std::vector<std::string> ids;
  for (int i = 0; i < kDevices; ++i) ids.push_back(deviceOf(i));
  ids.emplace_back("P1");
  addDevices(ids);
  ASSERT_NO_FATAL_FAILURE(startService());

  // A push under way when the service dies.
  const std::string pushTopic = "local/devid/P1/cmd/file/fib/content";
  device_->publish("local/devid/P1/report/file/fib/md5", "stale", 0);
  ASSERT_EQ(device_->waitForTopic(pushTopic, 1, 20s).size(), 1U);

  // Every device's first boot row is being written when the service dies.
  for (int i = 0; i < kBoots; ++i) {
    device_->publish(fmt::format("local/devid/{}/notify/boot", deviceOf(i)), bootPayload(uuidOf(i)));
  }
  ASSERT_TRUE(waitForLog("/notify/boot/reply ", 60s, kDevices / 2));
  service_->signal(SIGKILL);
  ASSERT_EQ(service_->waitExit(20s), 128 + SIGKILL);

  ASSERT_NO_FATAL_FAILURE(startService());
  device_->clear();
  for (int i = 0; i < kDevices; ++i) {
    device_->publish(fmt::format("local/devid/{}/notify/boot", deviceOf(i)), bootPayload(uuidOf(kBoots + i)));
  }
  const auto replies = device_->waitFor(
      [](const ReceivedMessage& m) {
        return m.topic.ends_with("/notify/boot/reply") && m.payload.find("\"code\":1") != std::string::npos;
      },
      kDevices, 60s);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kDevices));
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM (SELECT dev_id FROM boot_msgs GROUP BY dev_id HAVING COUNT(*) > 1) d"),
            "0");
  EXPECT_EQ(db_->scalar("SELECT COUNT(DISTINCT dev_id) FROM boot_msgs"), std::to_string(kDevices));
  for (int i = 0; i < kDevices; i += 37) {
    std::string hex = uuidOf(kBoots + i);
    std::erase(hex, '-');
    EXPECT_EQ(db_->scalar(fmt::format("SELECT uuid FROM boot_msgs WHERE dev_id = '{}'", deviceOf(i))), hex);
  }

  // The push that died with the service holds nothing: the next report pushes.
  device_->clear();
  device_->publish("local/devid/P1/report/file/fib/md5", "stale", 0);
  ASSERT_EQ(device_->waitForTopic(pushTopic, 1, 20s).size(), 1U);
  device_->publish("local/devid/P1/cmd/file/fib/content/md5", column("P1", "fib_md5"));
  EXPECT_TRUE(waitForLog("keldev updates config finished", 20s));
  EXPECT_EQ(countOccurrences(service_->stderrText(), "push is running, report dropped"), 0);
}

}  // namespace
}  // namespace tarnvale::testing
