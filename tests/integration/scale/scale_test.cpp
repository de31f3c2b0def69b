// Two service instances in one share group against one broker and one
// database: every message is handled once, by one of them, and what must be
// exclusive per device holds across both.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "instance.h"
#include "support/device_rows.h"
#include "support/mariadb_admin.h"
#include "support/mqtt_test_client.h"
#include "support/stack_guard.h"
#include "support/test_device.h"
#include "support/test_env.h"
#include "support/warm_up.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kReplyLine = "/notify/boot/reply {";

std::string bootPayload(const std::string& uuid) {
  return fmt::format(R"({{"uuid":"{}","timestamp":1700000000,"role":"device","cmd":"dev_boot"}})", uuid);
}

std::string uuidOf(int device, int boot) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", device, boot); }

std::string deviceId(int device) { return fmt::format("s{:03}", device); }

std::string bootTopic(int device) { return fmt::format("local/devid/{}/notify/boot", deviceId(device)); }

std::string uuidOfReply(const ReceivedMessage& m) { return json::parse(m.payload).at("uuid").get<std::string>(); }

class ScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<MariadbAdmin>();
    db_->exec("DELETE FROM devices");
    db_->exec("DELETE FROM boot_msgs");
    device_ = std::make_unique<TestDevice>("scale-device",
                                           std::vector<std::string>{"+/+/+/notify/boot/reply", "+/+/+/cmd/#"});
  }

  void TearDown() override {
    for (auto& i : instances_) {
      if (i->running()) i->stop(SIGTERM);
    }
    // A kept session outlives its instance on the broker: end it.
    for (const auto& id : keptSessions_) MqttTestClient forget(MqttTestClient::deviceAccount(id));
  }

  Instance& add(const std::string& clientId, json extra = json::object(), unsigned workers = 1) {
    extra["clientId"] = clientId;
    extra["shareGroup"] = "tarnvale";
    if (extra.value("persistentSession", false)) keptSessions_.push_back(clientId);
    instances_.push_back(std::make_unique<Instance>(clientId, extra, workers));
    return *instances_.back();
  }

  void bootNewDevicesOnTwoInstances(bool backlog);

  void registerDevices(int n) {
    for (int d = 0; d < n; ++d) {
      db_->exec(
          fmt::format("INSERT INTO devices (dev_id, area, apply_from) VALUES ('{}', 'local', 'cloud')", deviceId(d)));
    }
  }

  // Boots until each instance has answered one: the subscriptions of all
  // are in place.
  void warmUp() {
    for (auto& i : instances_) i->mark();
    const auto allAnswered = [this] {
      for (auto& i : instances_) {
        if (i->running() && i->count(kReplyLine) == 0) return false;
      }
      return true;
    };
    ASSERT_TRUE(testing::warmUp(*device_, *db_, 200, allAnswered));
    for (auto& i : instances_) i->mark();
  }

  std::vector<ReceivedMessage> awaitReplies(std::size_t n, std::chrono::milliseconds timeout = 60s) {
    return device_->waitFor([](const ReceivedMessage& m) { return m.topic.ends_with("/notify/boot/reply"); }, n,
                            timeout);
  }

  int replyLines() const {
    int total = 0;
    for (const auto& i : instances_) total += i->count(kReplyLine);
    return total;
  }

  // A device row whose documents have matching digests.
  void addDeviceWithFiles(const std::string& devId) {
    db_->exec(fmt::format(
        "INSERT INTO devices (dev_id, area, apply_from, fib, nat, firewall) VALUES ('{}', 'local', 'cloud', "
        "'{{\"routes\":[]}}', '{{}}', '{{\"rules\":[1]}}')",
        devId));
    matchStoredDigests(*db_, "dev_id = " + db_->quote(devId));
  }

  std::unique_ptr<MariadbAdmin> db_;
  std::unique_ptr<TestDevice> device_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::vector<std::string> keptSessions_;
};

TEST_F(ScaleTest, BootsAreAnsweredOnceSharedAndLeaveOneRowPerDevice) {
  constexpr int kDevices = 100;
  constexpr int kBootsEach = 10;
  auto& a = add("tv-scale-a");
  auto& b = add("tv-scale-b");
  a.start();
  b.start();
  registerDevices(kDevices);
  warmUp();

  std::map<std::string, std::set<std::string>> uuidsOf;  // by device id
  for (int boot = 0; boot < kBootsEach; ++boot) {
    for (int d = 0; d < kDevices; ++d) {
      device_->publish(bootTopic(d), bootPayload(uuidOf(d, boot)));
      uuidsOf[deviceId(d)].insert(uuidOf(d, boot));
    }
  }
  const auto replies = awaitReplies(kDevices * kBootsEach);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kDevices * kBootsEach));
  ASSERT_TRUE(awaitCondition([&] { return replyLines() >= kDevices * kBootsEach; }, 20s));

  std::map<std::string, int> answers;
  for (const auto& r : replies) ++answers[uuidOfReply(r)];
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kDevices * kBootsEach));
  for (const auto& [uuid, n] : answers) EXPECT_EQ(n, 1) << uuid;
  EXPECT_EQ(replyLines(), kDevices * kBootsEach);
  // The broker hands the group's messages out in turn.
  EXPECT_GE(a.count(kReplyLine), kDevices * kBootsEach / 10) << a.count(kReplyLine);
  EXPECT_GE(b.count(kReplyLine), kDevices * kBootsEach / 10) << b.count(kReplyLine);

  const auto rows = db_->query("SELECT dev_id, uuid FROM boot_msgs");
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kDevices));
  std::set<std::string> seen;
  for (const auto& row : rows) {
    const std::string devId = row.at(0).value_or("");
    EXPECT_TRUE(seen.insert(devId).second) << "second boot row of " << devId;
    std::string stored = row.at(1).value_or("");
    bool known = false;
    for (const auto& uuid : uuidsOf[devId]) {
      std::string digits = uuid;
      std::erase(digits, '-');
      known = known || digits == stored;
    }
    EXPECT_TRUE(known) << devId << " " << stored;
  }
}

// Without a share group both instances take every boot: each first boot of
// a new device meets its twin on the other instance, each on four lanes,
// and still one boot row per device is written.
// Two instances without a share group both take every boot of 500 new
// devices; with `backlog`, the boots pile up behind a frozen database first,
// so that each instance records them in batches.
void ScaleTest::bootNewDevicesOnTwoInstances(bool backlog) {
  constexpr int kDevices = 500;
  for (const char* id : {"tv-twin-a", "tv-twin-b"}) {
    instances_.push_back(std::make_unique<Instance>(id, json{{"clientId", id}}, 4));
    instances_.back()->start();
  }
  warmUp();
  registerDevices(kDevices);
  {
    std::optional<FrozenDatabase> frozen;
    if (backlog) frozen.emplace();
    for (int d = 0; d < kDevices; ++d) device_->publish(bootTopic(d), bootPayload(uuidOf(d, 0)));
    if (backlog) std::this_thread::sleep_for(2s);  // every boot is in the lanes
  }
  // Late answers to the warm-up, from either instance, are left out.
  const auto replies = device_->waitFor(
      [](const ReceivedMessage& m) { return m.topic.starts_with("local/devid/s") && m.topic.ends_with("/reply"); },
      2 * kDevices, 120s);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(2 * kDevices));
  for (const auto& r : replies) {
    EXPECT_EQ(json::parse(r.payload).at("data").at("code"), 1) << r.topic << " " << r.payload;
  }
  // The warm-up device, answered by both instances, may have a row of its own.
  const auto rows = db_->query("SELECT dev_id, COUNT(*) FROM boot_msgs WHERE dev_id LIKE 's%' GROUP BY dev_id");
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kDevices));
  for (const auto& row : rows) EXPECT_EQ(row.at(1).value_or(""), "1") << "boot rows of " << row.at(0).value_or("");
}

TEST_F(ScaleTest, FirstBootsOfTheSameNewDevicesOnTwoInstancesLeaveOneRowEach) { bootNewDevicesOnTwoInstances(false); }

TEST_F(ScaleTest, FirstBootsWaitingOnTwoInstancesAreRecordedInBatchesWithOneRowEach) {
  bootNewDevicesOnTwoInstances(true);
}

TEST_F(ScaleTest, ReportsSplitOverInstancesGiveOnePushPerDeviceAndKind) {
  // Each device reports a differing digest four times; the broker splits the
  // reports over the instances. The acknowledgement reaches the instance
  // that pushes, whichever it is.
  const std::vector<std::string> devices{"p1", "p2", "p3", "p4"};
  auto& a = add("tv-scale-a");
  auto& b = add("tv-scale-b");
  a.start();
  b.start();
  for (const auto& d : devices) addDeviceWithFiles(d);
  warmUp();

  for (int round = 0; round < 4; ++round) {
    for (const auto& d : devices) device_->publish(fmt::format("local/devid/{}/report/file/fib/md5", d), "0", 0);
  }
  const auto both = [&](const std::string& needle) { return a.count(needle) + b.count(needle); };
  ASSERT_TRUE(awaitCondition([&] { return both("push is running, report dropped") >= 12; }, 20s)) << a.log() << b.log();
  for (const auto& d : devices) {
    SCOPED_TRACE(d);
    const std::string report = fmt::format("local/devid/{}/report/file/fib/md5\n", d);
    EXPECT_EQ(both(report), 4);
    EXPECT_EQ(both(fmt::format("local/devid/{} fib push is running, report dropped", d)), 3);
  }
  // Split: each instance saw reports.
  EXPECT_GT(a.count("/report/file/fib/md5\n"), 0);
  EXPECT_GT(b.count("/report/file/fib/md5\n"), 0);

  // Each device acknowledges what it was sent.
  const std::string fibDigest = db_->scalar("SELECT fib_md5 FROM devices WHERE dev_id = 'p1'").value_or("");
  const auto pushes =
      device_->waitFor([](const ReceivedMessage& m) { return m.topic.ends_with("/content"); }, devices.size(), 20s);
  ASSERT_EQ(pushes.size(), devices.size());
  for (const auto& d : devices) device_->publish(fmt::format("local/devid/{}/cmd/file/fib/content/md5", d), fibDigest);
  ASSERT_TRUE(awaitCondition([&] { return both("keldev updates config finished") >= 4; }, 20s)) << a.log() << b.log();
  EXPECT_EQ(both("keldev updates config timeout"), 0);
  std::map<std::string, int> pushesTo;
  for (const auto& m : device_->received()) {
    if (m.topic.ends_with("/content")) ++pushesTo[m.topic];
  }
  for (const auto& d : devices) EXPECT_EQ(pushesTo[fmt::format("local/devid/{}/cmd/file/fib/content", d)], 1) << d;
}

TEST_F(ScaleTest, WhenOneInstanceIsKilledTheOtherKeepsAnswering) {
  constexpr int kDevices = 40;
  auto& a = add("tv-scale-a");
  auto& b = add("tv-scale-b");
  a.start();
  b.start();
  registerDevices(kDevices);
  warmUp();

  // A burst; one instance dies in the middle of it.
  for (int boot = 0; boot < 10; ++boot) {
    for (int d = 0; d < kDevices; ++d) device_->publish(bootTopic(d), bootPayload(uuidOf(d, boot)));
    if (boot == 4) a.stop(SIGKILL);
  }
  // Once the broker has seen the connection go, the group is the survivor.
  const std::string brokerLog = env("TARNVALE_STACK_DIR") + "/mosquitto/mosquitto.log";
  ASSERT_TRUE(awaitCondition(
      [&] {
        std::ifstream in(brokerLog);
        std::string line;
        int seen = 0;
        while (std::getline(in, line))
          seen += line.find("tv-scale-a") != std::string::npos &&
                  (line.find("closed its connection") != std::string::npos ||
                   line.find("disconnected") != std::string::npos);
        return seen > 0;
      },
      20s));
  EXPECT_GT(b.count(kReplyLine), 0);
  device_->clear();
  const int before = b.count(kReplyLine);
  for (int d = 0; d < kDevices; ++d) device_->publish(bootTopic(d), bootPayload(uuidOf(d, 100)));
  // Late replies to the burst may still come in: count the new boots' only.
  std::set<std::string> expected;
  for (int d = 0; d < kDevices; ++d) expected.insert(uuidOf(d, 100));
  std::set<std::string> answered;
  awaitCondition(
      [&] {
        for (const auto& r : device_->received()) {
          if (expected.contains(uuidOfReply(r))) answered.insert(uuidOfReply(r));
        }
        return answered.size() == expected.size();
      },
      30s);
  EXPECT_EQ(answered, expected);
  EXPECT_TRUE(awaitCondition([&] { return b.count(kReplyLine) >= before + kDevices; }, 20s));
}

// Stopped with SIGTERM (its subscriptions stay with its session) or killed.
class KeptSessionTest : public ScaleTest, public ::testing::WithParamInterface<int> {};

TEST_P(KeptSessionTest, MessagesThatCameWhileDownAreHandledAfterTheRestart) {
  constexpr int kDevices = 20;
  auto& a = add("tv-scale-pa", json{{"persistentSession", true}});
  auto& b = add("tv-scale-pb", json{{"persistentSession", true}});
  a.start();
  b.start();
  registerDevices(kDevices);
  warmUp();

  a.stop(GetParam());
  for (int d = 0; d < kDevices; ++d) device_->publish(bootTopic(d), bootPayload(uuidOf(d, 1)));
  a.start();
  const auto replies = awaitReplies(kDevices, 30s);
  EXPECT_EQ(replies.size(), static_cast<std::size_t>(kDevices));
  std::set<std::string> distinct;
  for (const auto& r : replies) distinct.insert(uuidOfReply(r));
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kDevices));
  // The broker kept the restarted instance's share for it.
  EXPECT_GT(a.count(kReplyLine), 0) << "a: " << a.count(kReplyLine) << " b: " << b.count(kReplyLine);
}

INSTANTIATE_TEST_SUITE_P(StopSignal, KeptSessionTest, ::testing::Values(SIGTERM, SIGKILL),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigkill"; });

}  // namespace
}  // namespace tarnvale::testing
