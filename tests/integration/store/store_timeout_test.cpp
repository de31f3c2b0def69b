// The store when the database server stops answering without closing its
// connections (the process is frozen with SIGSTOP): every call ends with an
// error after the time-outs instead of holding its caller, the connection is
// dropped, and calls succeed again once the server answers (SIGCONT).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>

#include "db/pool.h"
#include "store/device_store.h"
#include "store_fixture.h"
#include "support/stack_guard.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class StoreTimeoutTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db::Settings settings = stackDbSettings();
    settings.connectTimeout = 2s;
    settings.readTimeout = 2s;
    settings.writeTimeout = 2s;
    pool_.configure(settings);
  }

  // Runs `call` on a thread of its own. A call that never returns would hang
  // the suite: after a generous bound the server is thawed so it can end.
  static MaybeError bounded(FrozenDatabase& frozen, const std::function<MaybeError()>& call) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not return while the server was frozen";
      frozen.thaw();
    }
    return result.get();
  }

  db::Pool pool_{systemClock()};
  store::DeviceStore store_{pool_, {}, systemClock()};
};

TEST_F(StoreTimeoutTest, CallsFailWhileTheServerIsFrozenAndWorkAfterwards) {
  insertDevice({{"dev_id", "'T-1'"}, {"apply_from", "'cloud'"}, {"fib", "'[1]'"}});
  ASSERT_FALSE(store_.UpdateConfigsByDevID("T-1", {{"fib.json", json("[2]")}}));
  ASSERT_EQ(pool_.openCount(), 1U);

  const std::array<std::uint8_t, 16> uuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    const char* name;
    std::function<MaybeError()> call;
  };
  const Case cases[] = {
      {"GetDeviceByDevId", [&] { return store_.GetDeviceByDevId("T-1").error; }},
      {"GetApplyFromByDevId", [&] { return store_.GetApplyFromByDevId("T-1").error; }},
      {"GetUuidByDevId", [&] { return store_.GetUuidByDevId("T-1").error; }},
      {"SaveUuidByDevId", [&] { return store_.SaveUuidByDevId(uuid, "T-1"); }},
      {"UpdateConfigsByDevID",
       [&] {
         return store_.UpdateConfigsByDevID("T-1", {{"fib.json", json("[3]")}});
       }},
  };
  {
    FrozenDatabase frozen;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto start = std::chrono::steady_clock::now();
      const MaybeError err = bounded(frozen, c.call);
      const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s failed after %.1f s: %s\n", c.name, took, err ? err->text().c_str() : "(no error)");
      EXPECT_TRUE(err);
      // The connection that timed out is not kept.
      EXPECT_EQ(pool_.openCount(), 0U);
    }
  }

  // The server answers again: the same store serves every call, and what the
  // failed calls tried to write never arrived.
  const auto device = store_.GetDeviceByDevId("T-1");
  ASSERT_FALSE(device.error) << device.error->text();
  EXPECT_EQ(device.value.Configs.at("fib.json"), "[2]");
  EXPECT_FALSE(store_.SaveUuidByDevId(uuid, "T-1"));
  EXPECT_EQ(store_.GetUuidByDevId("T-1").value, "0102030405060708090a0b0c0d0e0f10");
  EXPECT_FALSE(store_.UpdateConfigsByDevID("T-1", {{"fib.json", json("[4]")}}));
  expectDigestsMatchDocuments(admin(), "T-1");
}

}  // namespace
}  // namespace tarnvale::testing
