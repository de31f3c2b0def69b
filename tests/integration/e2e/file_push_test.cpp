// Policy file push, end to end: pushes, acknowledgements and the alert.
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace tarnvale::testing {
namespace {

using FilePush = ServiceTest;

TEST_F(FilePush, MatchingDigestPushesNothing) {
  addDevice("A7", "cloud");
  device_->publish("local/devid/A7/report/file/fib/md5", column("A7", "fib_md5"), 0);
  device_->publish("local/devid/Z9/report/file/fib/md5", "x", 0);
  device_->publish("local/devid/A7/report/file/route/md5", "x", 0);
  device_->publish("local/devid/A7/report/file", "x", 0);
  ASSERT_TRUE(waitForLog("Z9 fib md5 inexistence\n"));
  ASSERT_TRUE(waitForLog("unknown file route.json\n"));
  EXPECT_TRUE(device_->waitForTopic("local/devid/A7/cmd/file/fib/content", 1, 1500ms).empty());
}

TEST_F(FilePush, AcknowledgedPushEndsAfterOnePublish) {
  addDevice("A7", "cloud", "{\"r\": \"a\\\"b\"}");
  device_->publish("local/devid/A7/report/file/fib/md5", "stale", 0);
  const auto pushes = device_->waitForTopic("local/devid/A7/cmd/file/fib/content", 1, 20s);
  ASSERT_EQ(pushes.size(), 1U);
  EXPECT_EQ(pushes[0].qos, 2);
  EXPECT_EQ(pushes[0].payload, R"("{\"r\": \"a\\\"b\"}")");
  device_->publish("local/devid/A7/cmd/file/fib/content/md5", column("A7", "fib_md5"));
  ASSERT_TRUE(waitForLog("keldev updates config finished"));
  EXPECT_EQ(device_->waitForTopic("local/devid/A7/cmd/file/fib/content", 2, 1500ms).size(), 1U);
  EXPECT_TRUE(mail_->newMails().empty());
}

TEST_F(FilePush, UnacknowledgedPushIsSentThreeTimesThenMailed) {
  addDevice("A7", "cloud");
  device_->publish("east/aggid/A7/report/file/nat/md5", "stale", 0);
  // An acknowledgement from another device, or with a wrong digest, does not count.
  addDevice("B3", "cloud");
  device_->publish("local/devid/B3/cmd/file/nat/content/md5", column("B3", "nat_md5"));
  device_->publish("east/aggid/A7/cmd/file/nat/content/md5", column("A7", "nat_md5") + "\n");
  const auto pushes = device_->waitForTopic("east/aggid/A7/cmd/file/nat/content", 3, 20s);
  ASSERT_EQ(pushes.size(), 3U);
  ASSERT_TRUE(waitForLog("send mail successfully", 30s));
  const auto mails = mail_->newMails();
  ASSERT_EQ(mails.size(), 1U);
  EXPECT_NE(mails[0].raw.find("\r\nSubject: 同步错误：east下的A7聚合配置同步错误\r\n"), std::string::npos);
  EXPECT_NE(mails[0].raw.find("\r\n\r\n\r\n\r\nFrom: tarnvale\r\nTimestamp: "), std::string::npos) << mails[0].raw;
  EXPECT_EQ(countOccurrences(newLog(), "keldev updates config finished"), 0);

  // The push lock is free again: the next report pushes at once, and a token
  // left behind by the earlier acknowledgement does not end it.
  device_->clear();
  device_->publish("east/aggid/A7/cmd/file/nat/content/md5", column("A7", "nat_md5"));
  // The broker keeps no order between messages of different QoS: the report
  // goes out only once the service has handled the acknowledgement.
  ASSERT_TRUE(waitForLog("A7 acknowledges no running push of nat.json"));
  device_->publish("east/aggid/A7/report/file/nat/md5", "stale", 0);
  ASSERT_EQ(device_->waitForTopic("east/aggid/A7/cmd/file/nat/content", 2, 20s).size(), 2U);
  device_->publish("east/aggid/A7/cmd/file/nat/content/md5", column("A7", "nat_md5"));
  ASSERT_TRUE(waitForLog("keldev updates config finished"));
}

TEST_F(FilePush, OnePushPerDeviceAndFileKindAtATime) {
  addDevice("A7", "cloud");
  addDevice("B3", "cloud");
  device_->publish("local/devid/A7/report/file/firewall/md5", "stale", 0);
  ASSERT_EQ(device_->waitForTopic("local/devid/A7/cmd/file/firewall/content", 1, 20s).size(), 1U);
  // Another device's push of the same kind runs beside it; a second report
  // of the same device and kind is dropped while its push runs.
  device_->publish("local/devid/B3/report/file/firewall/md5", "stale", 0);
  ASSERT_EQ(device_->waitForTopic("local/devid/B3/cmd/file/firewall/content", 1, 20s).size(), 1U);
  device_->publish("local/devid/A7/report/file/firewall/md5", "stale", 0);
  ASSERT_TRUE(waitForLog("local/devid/A7 firewall push is running, report dropped"));
  device_->publish("local/devid/A7/cmd/file/firewall/content/md5", column("A7", "firewall_md5"));
  device_->publish("local/devid/B3/cmd/file/firewall/content/md5", column("B3", "firewall_md5"));
  ASSERT_TRUE(waitForLog("keldev updates config finished", 20s, 2));
  // Each push published once before its acknowledgement, the dropped report none.
  EXPECT_EQ(device_->waitForTopic("local/devid/A7/cmd/file/firewall/content", 2, 1500ms).size(), 1U);
}

// The service's threads, from /proc.
int threadsOf(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Pushes run on one scheduler: 300 at once (100 devices, three files each)
// cost the service no thread of their own, and each ends with its device's
// acknowledgement, sent as soon as its first send is seen.
TEST_F(FilePush, ThreeHundredPushesAtOnceAddNoThreads) {
  constexpr std::size_t kDevices = 100;
  const char* kinds[] = {"fib", "nat", "firewall"};
  std::map<std::string, std::string> digestOf;  // push topic -> stored digest
  std::vector<std::string> reports;
  for (std::size_t i = 0; i < kDevices; ++i) {
    const std::string dev = fmt::format("P{:03}", i);
    addDevice(dev, "cloud");
    for (const char* kind : kinds) {
      digestOf[fmt::format("local/devid/{}/cmd/file/{}/content", dev, kind)] = column(dev, std::string(kind) + "_md5");
      reports.push_back(fmt::format("local/devid/{}/report/file/{}/md5", dev, kind));
    }
  }
  const int before = threadsOf(service_->pid());
  ASSERT_GT(before, 0);
  for (const auto& topic : reports) device_->publish(topic, "stale", 0);

  const auto isPush = [&](const ReceivedMessage& m) { return digestOf.contains(m.topic); };
  std::set<std::string> acknowledged;
  int most = before;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (acknowledged.size() < digestOf.size() && std::chrono::steady_clock::now() < until) {
    for (const auto& m : device_->waitFor(isPush, acknowledged.size() + 1, 200ms)) {
      if (acknowledged.insert(m.topic).second) device_->publish(m.topic + "/md5", digestOf.at(m.topic));
    }
    most = std::max(most, threadsOf(service_->pid()));
  }
  ASSERT_EQ(acknowledged.size(), digestOf.size());
  ASSERT_TRUE(waitForLog("keldev updates config finished", 60s, static_cast<int>(digestOf.size())));
  EXPECT_LE(most, before + 16) << "threads before the pushes: " << before;
  EXPECT_TRUE(mail_->newMails().empty());
}

}  // namespace
}  // namespace tarnvale::testing
