// The store after the database went away and came back: it works again
// without a restart of the process, and a call that failed changed nothing
// twice. Stops and starts the stack's MariaDB, keeping its data.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "store/db.h"
#include "store_fixture.h"

namespace tarnvale::testing {
namespace {

using nlohmann::json;

const std::array<std::uint8_t, 16> kUuidA{0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                                          0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
const std::array<std::uint8_t, 16> kUuidB{0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb,
                                          0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb};

class StoreRecoveryTest : public StoreTest {
 protected:
  // Fills the pool with several connections, all of which die with the server.
  static void warmPool() {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < db::kPoolSize; ++i) {
      threads.emplace_back([] {
        for (int k = 0; k < 20; ++k) (void)store().GetDeviceByDevId("R-1");
      });
    }
    for (auto& t : threads) t.join();
  }

  void restartDatabase() {
    warmPool();
    stackStopOne("mariadb");
    // While it is down every operation reports an error, and none crashes.
    EXPECT_TRUE(store().GetDeviceByDevId("R-1").error);
    EXPECT_TRUE(store().GetApplyFromByDevId("R-1").error);
    EXPECT_TRUE(store().GetUuidByDevId("R-1").error);
    EXPECT_TRUE(store().SaveUuidByDevId(kUuidB, "R-1"));
    EXPECT_TRUE(store().UpdateConfigsByDevID("R-1", {{"nat.json", json("[9]")}}));
    stackStartOne("mariadb");
  }

  void killPooledConnections() {
    // The server ends the service's connections, as a restart would.
    reconnectAdmin();
    const auto rows = admin().query(
        "SELECT id FROM information_schema.processlist WHERE user = 'tarnvale' AND id <> CONNECTION_ID()");
    for (const auto& row : rows) admin().exec("KILL CONNECTION " + row[0].value());
  }

  // The fixture's own root connection dies with the server too.
  void reconnectAdmin() { fresh_ = std::make_unique<MariadbAdmin>(); }
  MariadbAdmin& admin() { return fresh_ ? *fresh_ : StoreTest::admin(); }

 private:
  std::unique_ptr<MariadbAdmin> fresh_;
};

TEST_F(StoreRecoveryTest, ReadsWorkOnTheFirstCallAfterARestart) {
  insertDevice({{"dev_id", "'R-1'"}, {"apply_from", "'cloud'"}, {"fib", "'[1]'"}});
  admin().exec("INSERT INTO boot_msgs (dev_id, uuid) VALUES ('R-1', 'u1')");
  warmPool();
  stackStopOne("mariadb");
  stackStartOne("mariadb");

  const auto device = store().GetDeviceByDevId("R-1");
  ASSERT_FALSE(device.error) << device.error->text();
  EXPECT_EQ(device.value.Configs.at("fib.json"), "[1]");
  const auto applyFrom = store().GetApplyFromByDevId("R-1");
  ASSERT_FALSE(applyFrom.error) << applyFrom.error->text();
  EXPECT_EQ(applyFrom.value.ApplyFrom, "cloud");
  const auto uuid = store().GetUuidByDevId("R-1");
  ASSERT_FALSE(uuid.error) << uuid.error->text();
  EXPECT_EQ(uuid.value, "u1");
}

TEST_F(StoreRecoveryTest, WritesWorkOnTheFirstCallAfterARestartAndAreDoneOnce) {
  insertDevice({{"dev_id", "'R-1'"}, {"fib", "'[1]'"}});
  restartDatabase();
  reconnectAdmin();

  // Both writes begin with a statement that changes nothing, so the dead
  // connection is found out before anything is sent and the call is repeated.
  const auto configErr = store().UpdateConfigsByDevID("R-1", {{"fib.json", json("[2]")}});
  ASSERT_FALSE(configErr) << configErr->text();
  expectDigestsMatchDocuments(admin(), "R-1");
  EXPECT_EQ(admin().scalar("SELECT fib FROM devices WHERE dev_id = 'R-1'"), "[2]");
  // The write refused while the server was down left nothing behind.
  EXPECT_EQ(admin().scalar("SELECT nat FROM devices WHERE dev_id = 'R-1'"), std::nullopt);
  EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM boot_msgs"), "0");

  killPooledConnections();
  const auto bootErr = store().SaveUuidByDevId(kUuidA, "R-1");
  ASSERT_FALSE(bootErr) << bootErr->text();
  EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM boot_msgs WHERE dev_id = 'R-1'"), "1");
  EXPECT_EQ(admin().scalar("SELECT uuid FROM boot_msgs WHERE dev_id = 'R-1'"), std::string(32, 'a'));
}

TEST_F(StoreRecoveryTest, KilledConnectionsAreReplacedForEveryOperation) {
  insertDevice({{"dev_id", "'R-1'"}, {"apply_from", "'local'"}});
  warmPool();
  struct Step {
    const char* name;
    std::function<MaybeError()> call;
  };
  const std::vector<Step> steps{
      {"GetDeviceByDevId", [] { return store().GetDeviceByDevId("R-1").error; }},
      {"GetApplyFromByDevId", [] { return store().GetApplyFromByDevId("R-1").error; }},
      {"SaveUuidByDevId", [] { return store().SaveUuidByDevId(kUuidB, "R-1"); }},
      {"GetUuidByDevId", [] { return store().GetUuidByDevId("R-1").error; }},
      {"UpdateConfigsByDevID",
       [] {
         return store().UpdateConfigsByDevID("R-1", {{"kel.json", json("[3]")}});
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    killPooledConnections();
    const auto err = step.call();
    EXPECT_FALSE(err) << err->text();
  }
  EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM boot_msgs WHERE dev_id = 'R-1'"), "1");
  expectDigestsMatchDocuments(admin(), "R-1");
}

}  // namespace
}  // namespace tarnvale::testing
