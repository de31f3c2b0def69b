// A stop in the middle of a burst: every boot the service received (and so
// acknowledged to the broker) is answered before the service exits.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <set>
#include <string>
#include <thread>

#include "support/mariadb_admin.h"
#include "support/process.h"
#include "support/test_device.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kDevices = 20;
constexpr int kBoots = 3000;

std::string devIdOf(int i) { return fmt::format("S{:02}", i % kDevices); }
std::string uuidOf(int i) { return fmt::format("00000000-0000-4000-8000-{:012x}", i); }
std::string bootOf(int i) {
  return fmt::format(R"({{"uuid":"{}","timestamp":0,"role":"device","cmd":"dev_boot"}})", uuidOf(i));
}

// The UUIDs of the burst's boots the service logged on entry to the boot
// handler (the warm-up boots are numbered after the burst's).
std::set<std::string> handledBoots(const std::string& log) {
  std::set<std::string> uuids;
  const std::string marker = R"({"uuid":")";
  for (auto at = log.find(".pnBootHandle() local/devid/"); at != std::string::npos;
       at = log.find(".pnBootHandle() local/devid/", at + 1)) {
    const auto u = log.find(marker, at);
    if (u == std::string::npos) continue;
    const std::string uuid = log.substr(u + marker.size(), 36);
    if (std::stoll(uuid.substr(24), nullptr, 16) < kBoots) uuids.insert(uuid);
  }
  return uuids;
}

TEST(Shutdown, EveryBootReceivedBeforeTheStopIsAnswered) {
  MariadbAdmin db;
  db.exec("DELETE FROM devices");
  db.exec("DELETE FROM boot_msgs");
  for (int i = 0; i < kDevices; ++i)
    db.exec(fmt::format("INSERT INTO devices (dev_id, apply_from) VALUES ('{}', 'cloud')", devIdOf(i)));
  writeServiceConfig(stackConfig(4));
  Process service({serviceBinary()});
  ASSERT_TRUE(service.waitForStderr("Connected\n", 30s)) << service.stderrText();
  TestDevice device("shutdown-device", {"+/+/+/notify/boot/reply"});
  for (int tries = 0; tries < 50; ++tries) {  // the subscriptions are in place once a boot is answered
    device.publish("local/devid/S00/notify/boot", bootOf(kBoots + tries));
    if (!device.waitForTopic("local/devid/S00/notify/boot/reply", 1, 200ms).empty()) break;
  }
  device.clear();

  std::thread burst([&device] {
    TestDevice sender("shutdown-sender", {});
    for (int i = 0; i < kBoots; ++i) sender.publish(fmt::format("local/devid/{}/notify/boot", devIdOf(i)), bootOf(i));
  });
  // The stop comes while the burst is under way.
  ASSERT_TRUE(service.waitForStderr(".pnBootHandle() local/devid/", 30s, 200));
  service.signal(SIGTERM);
  EXPECT_EQ(service.waitExit(30s), 0);
  burst.join();

  const auto handled = handledBoots(service.stderrText());
  ASSERT_FALSE(handled.empty());
  EXPECT_LT(handled.size(), static_cast<std::size_t>(kBoots)) << "the stop came after the whole burst";
  std::set<std::string> answered;
  for (const auto& reply : device.received(2s)) answered.insert(reply.payload.substr(9, 36));
  std::string unanswered;
  for (const auto& u : handled) {
    if (!answered.contains(u)) unanswered += " " + u;
  }
  EXPECT_EQ(answered, handled) << "answered " << answered.size() << " of " << handled.size()
                               << " received; unanswered:" << unanswered;
  EXPECT_EQ(service.stderrText().find("stop: lost:"), std::string::npos) << "the stop lost nothing";
  std::fprintf(stderr, "%zu boots received before the stop, all answered\n", handled.size());
}

}  // namespace
}  // namespace tarnvale::testing
