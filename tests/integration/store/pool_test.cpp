// The pool's promises to its callers: a connection comes back on every way
// out, a wait for one is bounded, and a cut-off ends calls that wait on a
// server that stopped answering.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/pool.h"
#include "store_fixture.h"
#include "support/fake_clock.h"
#include "support/stack_guard.h"

namespace tarnvale::testing {
namespace {

using namespace std::chrono_literals;

MaybeError ping(db::Connection& conn) { return conn.ping(); }

TEST(Pool, ACallThatThrowsGivesItsConnectionBack) {
  constexpr std::size_t kSize = 2;
  db::Pool pool(systemClock(), kSize);
  pool.configure(stackDbSettings());
  for (std::size_t i = 0; i < 3 * kSize; ++i) {
    EXPECT_THROW((void)pool.run(db::Access::Read,
                                [](db::Connection& conn) -> MaybeError {
                                  (void)conn.ping();
                                  throw std::runtime_error("handler fault");
                                }),
                 std::runtime_error);
  }
  const MaybeError err = pool.run(db::Access::Read, ping);
  EXPECT_FALSE(err) << err->text();
  EXPECT_LE(pool.openCount(), kSize);
}

// The bound runs on the pool's clock: ten seconds of it pass while the test
// waits.
TEST(Pool, AWaitForAConnectionIsBounded) {
  FakeClock clock;
  db::Pool pool(clock, 1);
  pool.configure(stackDbSettings());
  std::promise<void> release;
  std::promise<void> holding;
  auto holder = std::async(std::launch::async, [&] {
    return pool.run(db::Access::Read, [&](db::Connection&) -> MaybeError {
      holding.set_value();
      release.get_future().wait();
      return std::nullopt;
    });
  });
  holding.get_future().wait();
  auto waiting = std::async(std::launch::async, [&] { return pool.run(db::Access::Read, ping); });
  while (waiting.wait_for(1ms) != std::future_status::ready) clock.advance(100ms);
  const MaybeError waited = waiting.get();
  ASSERT_TRUE(waited);
  EXPECT_NE(waited->text().find("no database connection came free within 10000 ms"), std::string::npos)
      << waited->text();
  release.set_value();
  EXPECT_FALSE(holder.get());
  EXPECT_FALSE(pool.run(db::Access::Read, ping));
}

// With time-outs far beyond the test's patience, only the cut-off can end
// the call in time; a call that never ends would hang the suite, so after a
// generous bound the server is thawed.
TEST(Pool, CutOffEndsACallOnAFrozenServerAndRefusesLaterOnes) {
  db::Settings settings = stackDbSettings();
  settings.readTimeout = 300s;
  settings.writeTimeout = 300s;
  settings.cutOff = std::make_shared<db::CutOff>();
  db::Pool pool(systemClock(), 2);
  pool.configure(settings);
  ASSERT_FALSE(pool.run(db::Access::Read, ping));
  FrozenDatabase frozen;
  auto call = std::async(std::launch::async, [&] {
    return pool.run(db::Access::Read, [](db::Connection& conn) -> MaybeError {
      const std::array<db::Param, 0> none{};
      return conn.firstRow("SELECT 1", none).error;
    });
  });
  ASSERT_EQ(call.wait_for(1s), std::future_status::timeout) << "answered while the server was frozen";
  EXPECT_GE(pool.cutOff(), 1U);
  if (call.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the call went on after the cut-off";
    frozen.thaw();
  }
  EXPECT_TRUE(call.get());
  const MaybeError later = pool.run(db::Access::Read, ping);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->text(), "database calls were cut off by the stop");
}

}  // namespace
}  // namespace tarnvale::testing
