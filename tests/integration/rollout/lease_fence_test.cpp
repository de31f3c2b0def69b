// Two instances' rollout drivers on the stack's MariaDB, each with its own
// connections, push locks and pushes, as two services would run them. The
// one holding the lease stalls on a device row the test holds locked, past
// its lease; the other takes the rollout over. Every device is pushed by one
// driver and counted once, and the stalled driver writes nothing once it
// wakes. The lease is two seconds: the test takes about three.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/builtin.h"
#include "db/database.h"
#include "fakes.h"
#include "rollout/rollout_driver.h"
#include "store/device_store.h"
#include "store/digest.h"
#include "store/push_locks.h"
#include "store_fixture.h"
#include "support/device_rows.h"

namespace tarnvale::testing {
namespace {

using handlers::testing::eventually;
using handlers::testing::kPushSettings;
using handlers::testing::RecordingAlerts;
using handlers::testing::RecordingPublisher;

constexpr const char* kOldFib = "{\"routes\":[]}";
constexpr const char* kNewFib = "{\"routes\":[{\"to\":\"10.0.0.0/8\"}]}";
constexpr unsigned kLeaseSeconds = 2;

std::string pushTopic(const std::string& devId) { return fmt::format("local/devid/{}/cmd/file/fib/content", devId); }

// One instance: the driver reads the lease in the database's time and its
// own deadlines on the system clock; its pushes move on a fake clock the
// test turns, and go to a recording publisher. Each call has a pooled
// connection of its own, as on an instance's own pool.
struct Instance {
  explicit Instance(const std::string& owner)
      : driver(rollouts, documents, ctx, {[] { return true; }, [] { return std::uint64_t{1}; }}, systemClock(), metrics,
               {owner, std::chrono::milliseconds(500), kLeaseSeconds}) {}
  ~Instance() { driver.stop(); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  std::size_t pushes(const std::string& devId) const { return publisher.publishedOn(pushTopic(devId)).size(); }
  // The device acknowledges its push; the push sees it at its next check.
  void acknowledge(const std::vector<std::string>& devIds) {
    for (const auto& id : devIds) scheduler.acknowledge("local/devid/" + id, "fib");
    pushClock.advance(std::chrono::seconds(1));
    scheduler.runDue();
  }

  store::DeviceStore documents{stackPool(), {}, systemClock()};
  rollout::DatabaseRolloutStore rollouts{stackPool(), {}, systemClock()};
  store::DatabasePushLocks locks{stackDbSettings()};
  FakeClock pushClock;
  handlers::PushScheduler scheduler{pushClock, kPushSettings};
  RecordingPublisher publisher;
  RecordingAlerts alerts;
  metrics::Metrics metrics;
  handlers::Context ctx{documents, publisher, alerts,  scheduler,
                        locks,     pushClock, metrics, config::validModemRevisions};
  rollout::RolloutDriver driver;
};

class LeaseFence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto err = db::Open(stackPool(), stackDbSettings());
    ASSERT_FALSE(err) << err->text();
  }
  void SetUp() override {
    db_.exec("DELETE FROM rollout_devices");
    db_.exec("DELETE FROM rollouts");
    db_.exec("DELETE FROM devices");
    std::string values;
    for (const auto& id : ids_) {
      values += fmt::format("{}({}, 'local', 'device', 'cloud', {})", values.empty() ? "" : ",", db_.quote(id),
                            db_.quote(kOldFib));
    }
    db_.exec("INSERT INTO devices (dev_id, area, s_role, apply_from, fib) VALUES " + values);
    matchStoredDigests(db_);
  }

  std::string scalar(const std::string& sql) { return db_.scalar(sql).value_or("<NULL>"); }
  std::string leaseOwner() { return scalar("SELECT lease_owner FROM rollouts WHERE name = 'fence'"); }
  std::string device(const std::string& devId, const std::string& column) {
    return scalar(fmt::format("SELECT {} FROM rollout_devices WHERE dev_id = {}", column, db_.quote(devId)));
  }

  MariadbAdmin db_;
  const std::vector<std::string> ids_{"L1", "L2", "L3", "L4"};
};

TEST_F(LeaseFence, AStalledHolderLosesTheRolloutAndWritesNothingMore) {
  Instance a("instance-a");
  Instance b("instance-b");
  rollout::Rollout recorded;
  recorded.name = "fence";
  recorded.docName = "fib.json";
  recorded.document = kNewFib;
  recorded.digest = store::md5Hex(kNewFib);
  recorded.rules = {4, 0, false};
  ASSERT_FALSE(a.rollouts.create(recorded, ids_));

  // The first device's row is locked: a's write of it waits past a's lease.
  MariadbAdmin blocker;
  blocker.exec("START TRANSACTION");
  blocker.query("SELECT id FROM devices WHERE dev_id = 'L1' FOR UPDATE");
  std::thread stalled([&] { a.driver.turn(); });
  ASSERT_TRUE(eventually([&] { return leaseOwner() == "instance-a"; }));
  ASSERT_TRUE(eventually(
      [&] { return scalar("SELECT lease_expires < UTC_TIMESTAMP(3) FROM rollouts WHERE name = 'fence'") == "1"; }));

  // b takes the rollout over and pushes what it can: L1's push lock is
  // still a's, whose push of it waits on the row.
  b.driver.turn();
  EXPECT_EQ(leaseOwner(), "instance-b");
  for (const char* id : {"L2", "L3", "L4"}) EXPECT_EQ(b.pushes(id), 1U) << id;
  EXPECT_EQ(b.pushes("L1"), 0U);

  // a wakes: its write of L1 finds the lease gone and is rolled back.
  blocker.exec("ROLLBACK");
  stalled.join();
  EXPECT_TRUE(a.publisher.published().empty()) << "a pushed nothing";
  EXPECT_EQ(device("L1", "state"), "pending");
  EXPECT_EQ(device("L1", "previous_saved"), "0");
  EXPECT_EQ(device("L1", "written_digest"), "<NULL>");
  EXPECT_EQ(deviceColumn(db_, "L1", "fib"), kOldFib);

  // b pushes L1 now that a's push lock is gone; a, turning beside it, takes nothing.
  a.driver.turn();
  b.driver.turn();
  EXPECT_EQ(b.pushes("L1"), 1U);
  b.acknowledge(ids_);
  a.driver.turn();
  b.driver.turn();  // the outcomes
  b.driver.turn();  // the batch, the last, ends
  EXPECT_EQ(scalar("SELECT state FROM rollouts WHERE name = 'fence'"), "done");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rollout_devices WHERE state = 'acknowledged'"), "4");
  for (const auto& id : ids_) {
    EXPECT_EQ(b.pushes(id), 1U) << id;
    EXPECT_EQ(deviceColumn(db_, id, "fib"), kNewFib) << id;
  }
  EXPECT_TRUE(a.publisher.published().empty());
  EXPECT_EQ(b.metrics.snapshot().rolloutDevicesAcknowledged, 4U);
  EXPECT_EQ(a.metrics.snapshot().rolloutDevicesAcknowledged, 0U);
  EXPECT_EQ(a.metrics.snapshot().rolloutDevicesFailed + b.metrics.snapshot().rolloutDevicesFailed, 0U);
}

// Leases are the database's UTC time. One held by another instance is taken
// only once it has expired, or when it ends further out than a whole lease
// from now: written in the server's local time by an earlier version.
TEST_F(LeaseFence, AnotherOwnersLeaseIsTakenOnlyWhenExpiredOrNotInUtc) {
  struct Case {
    const char* expires;
    bool taken;
  };
  const Case cases[] = {{"UTC_TIMESTAMP(3) + INTERVAL 1 SECOND", false},
                        {"UTC_TIMESTAMP(3) - INTERVAL 1 SECOND", true},
                        {"UTC_TIMESTAMP(3) + INTERVAL 1 HOUR", true}};
  Instance a("instance-a");
  rollout::Rollout recorded;
  recorded.name = "fence";
  recorded.docName = "fib.json";
  recorded.document = kNewFib;
  recorded.digest = store::md5Hex(kNewFib);
  ASSERT_FALSE(a.rollouts.create(recorded, {"L1"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    db_.exec(fmt::format("UPDATE rollouts SET lease_owner = 'instance-old', lease_expires = {}", c.expires));
    auto held = a.rollouts.claim("instance-a", kLeaseSeconds);
    ASSERT_FALSE(held.error) << held.error->text();
    EXPECT_EQ(held.value.size(), c.taken ? 1U : 0U);
    EXPECT_EQ(leaseOwner(), c.taken ? "instance-a" : "instance-old");
  }
  EXPECT_EQ(scalar("SELECT lease_expires BETWEEN UTC_TIMESTAMP(3) AND UTC_TIMESTAMP(3) + INTERVAL 2 SECOND FROM "
                   "rollouts"),
            "1");
}

}  // namespace
}  // namespace tarnvale::testing
