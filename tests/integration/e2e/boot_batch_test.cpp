// Boots that wait together: while the database is frozen the boots pile up
// in the lane, and once it is back they are recorded in batches. Each boot
// must still be answered exactly once, with its own code and lines, in the
// order one device sent them.
#include <fmt/format.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "support/stack_guard.h"

namespace tarnvale::testing {
namespace {

class BootBatches : public ServiceTest {
 public:
  static std::string boot(int uuid);
};

std::string uuidOf(int n) { return fmt::format("00000000-0000-0000-0000-{:012d}", n); }
std::string hexOf(int n) { return fmt::format("00000000000000000000{:012d}", n); }

std::string BootBatches::boot(int uuid) { return bootPayload(uuidOf(uuid), "dev_boot"); }

struct Sent {
  std::string devId;
  int uuid;
};

struct Answer {
  std::string devId;
  int code;
};

// Transactions the server has committed so far.
long commits(MariadbAdmin& db) {
  const auto rows = db.query("SHOW GLOBAL STATUS LIKE 'Com_commit'");
  return rows.empty() ? -1 : std::stol(rows[0][1].value_or("-1"));
}

class BootBacklog {
 public:
  BootBacklog(TestDevice& device, MariadbAdmin& db) : device_(device), db_(db) {}

  // Sends `boots` while the database is frozen, behind a boot that holds the
  // lane, then thaws it; the answers by UUID, in the order they came.
  std::map<int, std::vector<Answer>> send(const std::vector<Sent>& boots, const std::string& holder) {
    device_.clear();
    commitsBefore_ = commits(db_);
    {
      FrozenDatabase frozen;
      device_.publish(fmt::format("local/devid/{}/notify/boot", holder),
                      BootBatches::boot(kHolderUuid));
      std::this_thread::sleep_for(1s);  // the holder's handler waits on the database
      for (const auto& b : boots) {
        device_.publish(fmt::format("local/devid/{}/notify/boot", b.devId),
                        BootBatches::boot(b.uuid));
      }
      std::this_thread::sleep_for(2s);  // every boot is in the lane
      frozen.thaw();
    }
    const auto replies = device_.waitFor([](const ReceivedMessage& m) { return m.topic.ends_with("/boot/reply"); },
                                         boots.size() + 1, 60s);
    device_.received(500ms);  // an answer sent twice would arrive meanwhile
    std::map<int, std::vector<Answer>> answers;
    order_.clear();
    for (const auto& m : device_.received()) {
      if (!m.topic.ends_with("/boot/reply")) continue;
      const auto reply = nlohmann::json::parse(m.payload);
      const std::string uuid = reply.at("uuid");
      const int n = std::stoi(uuid.substr(24));
      const std::string devId = m.topic.substr(12, m.topic.find("/notify") - 12);
      answers[n].push_back({devId, reply.at("data").at("code").get<int>()});
      order_[devId].push_back(n);
    }
    answers.erase(kHolderUuid);
    order_.erase(holder);
    return answers;
  }

  // The UUIDs each device was answered for, in the order of the answers.
  const std::map<std::string, std::vector<int>>& order() const { return order_; }
  long commitsSince() const { return commits(db_) - commitsBefore_; }

 private:
  static constexpr int kHolderUuid = 999999;
  TestDevice& device_;
  MariadbAdmin& db_;
  long commitsBefore_ = 0;
  std::map<std::string, std::vector<int>> order_;
};

TEST_F(BootBatches, ABacklogIsAnsweredOnceEachInOrderWithOneRowPerDevice) {
  // What each device is, and the code its boots get.
  struct Kind {
    std::string prefix;
    int devices;
    int bootsEach;
    std::string applyFrom;  // empty: not registered
    bool bootRow;           // booted before
    int code;
  };
  const Kind kinds[] = {
      {"bb-again-", 12, 1, "cloud", true, 1},  {"bb-first-", 12, 1, "local", false, 0},
      {"bb-twice-", 3, 4, "cloud", true, 1},   {"bb-new-twice-", 3, 4, "cloud", false, 1},
      {"bb-unknown-", 3, 1, "", false, 2},
  };
  addDevice("bb-holder", "cloud");
  std::map<std::string, const Kind*> kindOf;
  std::vector<std::vector<Sent>> perDevice;
  int serial = 0;
  for (const auto& k : kinds) {
    for (int d = 0; d < k.devices; ++d) {
      const std::string id = k.prefix + std::to_string(d);
      kindOf[id] = &k;
      if (!k.applyFrom.empty()) addDevice(id, k.applyFrom);
      if (k.bootRow) addBootRow(id, hexOf(0));
      perDevice.emplace_back();
      for (int b = 0; b < k.bootsEach; ++b) perDevice.back().push_back({id, ++serial});
    }
  }
  // Interleaved: the boots of one device are spread over the backlog.
  std::vector<Sent> boots;
  for (std::size_t round = 0; boots.size() < static_cast<std::size_t>(serial); ++round) {
    for (const auto& own : perDevice) {
      if (round < own.size()) boots.push_back(own[round]);
    }
  }

  BootBacklog backlog(*device_, *db_);
  const auto answers = backlog.send(boots, "bb-holder");

  ASSERT_EQ(answers.size(), boots.size());
  for (const auto& b : boots) {
    SCOPED_TRACE(b.devId + " boot " + std::to_string(b.uuid));
    const auto& got = answers.at(b.uuid);
    ASSERT_EQ(got.size(), 1U) << "answered once";
    EXPECT_EQ(got[0].devId, b.devId);
    EXPECT_EQ(got[0].code, kindOf.at(b.devId)->code);
  }
  for (const auto& own : perDevice) {
    const std::string& id = own.front().devId;
    SCOPED_TRACE(id);
    std::vector<int> sent;
    for (const auto& b : own) sent.push_back(b.uuid);
    EXPECT_EQ(backlog.order().at(id), sent) << "answered in the order sent";
    const auto rows = db_->query(fmt::format("SELECT uuid FROM boot_msgs WHERE dev_id = '{}'", id));
    if (kindOf.at(id)->applyFrom.empty()) {
      EXPECT_TRUE(rows.empty()) << "an unregistered device gets no boot row";
    } else {
      ASSERT_EQ(rows.size(), 1U);
      EXPECT_EQ(rows[0][0], hexOf(own.back().uuid)) << "the last boot's UUID is stored";
    }
  }
  EXPECT_TRUE(waitForLog("online but can't found in database", 5s, 3));
  // 60 boots, one by one, would be 60 autocommits and no COMMIT at all.
  const long commitsSeen = backlog.commitsSince();
  EXPECT_GE(commitsSeen, 1) << "recorded in transactions";
  EXPECT_LE(commitsSeen, 6) << "a few batches, not one transaction per boot";
}

// A batch that fails as a whole (here: a trigger refuses one device's boot
// row) is tried again boot by boot: the refused boot fails alone, with its
// own error line, and every other boot is recorded and answered as usual.
TEST_F(BootBatches, ABatchThatFailsIsTriedAgainBootByBoot) {
  addDevice("bb-holder", "cloud");
  std::vector<Sent> boots;
  for (int d = 0; d < 10; ++d) {
    const std::string id = "bb-fine-" + std::to_string(d);
    addDevice(id, "cloud");
    addBootRow(id, hexOf(0));
    boots.push_back({id, 100 + d});
    if (d == 4) boots.push_back({"bb-refused", 200});
  }
  addDevice("bb-refused", "cloud");
  addBootRow("bb-refused", hexOf(0));
  db_->exec(
      "CREATE TRIGGER bb_refuse BEFORE UPDATE ON boot_msgs FOR EACH ROW "
      "IF NEW.dev_id = 'bb-refused' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boot row refused'; END IF");
  struct DropTrigger {
    MariadbAdmin& db;
    ~DropTrigger() { db.exec("DROP TRIGGER IF EXISTS bb_refuse"); }
  } dropTrigger{*db_};

  BootBacklog backlog(*device_, *db_);
  const auto answers = backlog.send(boots, "bb-holder");

  ASSERT_EQ(answers.size(), boots.size());
  for (const auto& b : boots) {
    SCOPED_TRACE(b.devId);
    ASSERT_EQ(answers.at(b.uuid).size(), 1U);
    EXPECT_EQ(answers.at(b.uuid)[0].code, b.devId == "bb-refused" ? 4 : 1);
    EXPECT_EQ(db_->scalar(fmt::format("SELECT uuid FROM boot_msgs WHERE dev_id = '{}'", b.devId)),
              hexOf(b.devId == "bb-refused" ? 0 : b.uuid));
  }
  EXPECT_TRUE(waitForLog("boots recorded together failed, each is tried alone", 5s));
  EXPECT_TRUE(waitForLog("boot row refused", 5s, 2)) << "the batch's warning and the refused boot's own line";
  EXPECT_TRUE(waitForLog(".pnBootHandle() Error 1644: boot row refused", 5s)) << newLog();
}

}  // namespace
}  // namespace tarnvale::testing
