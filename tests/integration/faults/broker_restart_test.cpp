// The broker restarts in the middle of a burst of boots: every boot the
// broker delivered to the service is answered exactly once, and the service
// serves the boots that follow.
#include <fmt/format.h>

#include <signal.h>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_fixture.h"
#include "support/stack_guard.h"

namespace tarnvale::testing {
namespace {

using BrokerRestart = FaultTest;

constexpr int kDevices = 100;
constexpr int kBoots = 1000;
constexpr std::size_t kUuidChars = 36;

// Counts, by UUID, the occurrences of `marker` directly followed by a UUID.
std::map<std::string, int> countByUuid(const std::string& text, const std::string& marker) {
  std::map<std::string, int> counts;
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + marker.size())) {
    ++counts[text.substr(at + marker.size(), kUuidChars)];
  }
  return counts;
}

// The boot number in a reply's UUID (see uuidOf), or -1.
int bootOfReply(const ReceivedMessage& m) {
  const auto at = m.payload.find("\"uuid\":\"");
  if (!m.topic.ends_with("/notify/boot/reply") || at == std::string::npos) return -1;
  return std::stoi(m.payload.substr(at + 8 + 24, 12));
}

std::string deviceOf(int boot) { return fmt::format("B{:03}", boot % kDevices); }

// A boot the service had acknowledged (PUBREC) but not yet been released
// (PUBREL) when the broker went away must not stand in for a boot of the new
// session that has the same message id: that one would never be answered.
TEST_F(BrokerRestart, EveryDeliveredBootIsAnsweredOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < kDevices; ++i) ids.push_back(deviceOf(i));
  addDevices(ids);
  ASSERT_NO_FATAL_FAILURE(startService());

  const auto publishBoots = [this](int from, int to) {
    for (int i = from; i < to; ++i) {
      device_->publish(fmt::format("local/devid/{}/notify/boot", deviceOf(i)), bootPayload(uuidOf(i)));
    }
  };
  // The burst is published until the broker goes away under it (SIGTERM, as
  // a service manager stops it); the rest of it once the broker is back.
  const pid_t brokerPid = stackServerPid("mosquitto");
  ASSERT_GT(brokerPid, 0);
  int resumeAt = 0;
  try {
    for (; resumeAt < kBoots; ++resumeAt) {
      if (resumeAt == kBoots / 10) ::kill(brokerPid, SIGTERM);
      publishBoots(resumeAt, resumeAt + 1);
    }
  } catch (const std::exception&) {
    ++resumeAt;  // that boot may or may not have reached the broker
  }
  {
    StoppedServer broker("mosquitto");  // waits until it is gone; starts it again on failure
    ASSERT_LT(resumeAt, kBoots) << "the broker outlived the whole burst";
    device_.reset();
    ASSERT_TRUE(broker.restart());
  }
  ASSERT_TRUE(waitForLog("Connected\n", 60s, 2)) << service_->stderrText().substr(0, 4000);
  device_ = connectDevice("fault-device-2");
  // Once a probe is answered, the service's subscriptions are back.
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) answered = bootCode(deviceOf(0), 300ms) == 1;
  ASSERT_TRUE(answered);
  device_->clear();

  publishBoots(resumeAt, kBoots);
  const auto afterRestart = [resumeAt](const ReceivedMessage& m) {
    const int boot = bootOfReply(m);
    return boot >= resumeAt && boot < kBoots;
  };
  const auto expected = static_cast<std::size_t>(kBoots - resumeAt);
  ASSERT_EQ(device_->waitFor(afterRestart, expected, 120s).size(), expected);

  // The service's side: each delivery (entry line) has exactly one reply
  // handed to the broker client.
  const std::string log = service_->stderrText();
  const auto handled = countByUuid(log, "/notify/boot\n{\"uuid\":\"");
  const auto answeredByService = countByUuid(log, "/notify/boot/reply {\"uuid\":\"");
  int delivered = 0;
  for (int i = 0; i < kBoots; ++i) {
    const std::string uuid = uuidOf(i);
    const auto h = handled.find(uuid);
    const int times = h == handled.end() ? 0 : h->second;
    const auto a = answeredByService.find(uuid);
    EXPECT_EQ(a == answeredByService.end() ? 0 : a->second, times) << uuid;
    if (times > 0) ++delivered;
    if (i >= resumeAt) {
      EXPECT_EQ(times, 1) << uuid;
    }
  }
  // The device's side: after the restart, every boot answered once, and no
  // reply held back during the restart comes twice.
  std::map<int, int> received;
  for (const auto& m : device_->received()) ++received[bootOfReply(m)];
  for (int i = resumeAt; i < kBoots; ++i) EXPECT_EQ(received[i], 1) << uuidOf(i);
  for (const auto& [boot, times] : received) EXPECT_LE(times, 1) << boot;
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM (SELECT dev_id FROM boot_msgs GROUP BY dev_id HAVING COUNT(*) > 1) d"),
            "0");
  RecordProperty("published_before_restart", resumeAt);
  RecordProperty("delivered_before_restart", delivered - (kBoots - resumeAt));
  EXPECT_TRUE(service_->running());
}

}  // namespace
}  // namespace tarnvale::testing
