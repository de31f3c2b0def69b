// Rollouts under faults: the broker restarted in the middle of a batch, and
// the instance driving a rollout killed while another runs beside it.
#include <fmt/format.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "instance.h"
#include "rollout_fixture.h"
#include "support/stack_guard.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using RolloutFaults = RolloutTest;

TEST_F(RolloutFaults, BrokerRestartMidBatchFailsNoDevice) {
  const std::vector<std::string> devices{"B1", "B2", "B3", "B4"};
  addRolloutDevices(devices);
  ASSERT_NO_FATAL_FAILURE(startService());
  Acknowledger acks(*device_);
  acks.silent = {"B3", "B4"};
  ASSERT_EQ(startRollout("b4", devices, 2).status, 0);
  ASSERT_TRUE(driveUntil(
      acks, [&] { return acks.pushes["B3"] > 0 && acks.pushes["B4"] > 0; }, 30s))
      << service_->stderrText();
  {
    // Away for longer than a push's three sends: the pushes under way end
    // while the connection is down.
    StoppedServer broker("mosquitto");
    device_.reset();
    ASSERT_TRUE(waitForLog("ended while the broker connection was away; it is pushed again", 30s, 2))
        << service_->stderrText();
    ASSERT_TRUE(broker.restart());
  }
  device_ = connectDevice("rollout-device-2");
  acks.setDevice(*device_);
  acks.silent.clear();
  ASSERT_TRUE(driveUntilState(acks, "b4", "done")) << service_->stderrText();
  EXPECT_EQ(deviceStates("b4"), std::vector<std::string>(4, "acknowledged"));
}

TEST_F(RolloutFaults, AnotherInstanceFinishesWhenTheDriverIsKilled) {
  const std::vector<std::string> devices{"K1", "K2", "K3", "K4", "K5", "K6"};
  addRolloutDevices(devices);
  // The tool's own configuration file: the instances mount theirs over /etc/tarnvale.json.
  TempFile config(stackConfig(4));
  configPath_ = config.path();
  Instance one("rollout-one", {{"clientId", "rollout-one"}, {"shareGroup", "tarnvale"}});
  Instance two("rollout-two", {{"clientId", "rollout-two"}, {"shareGroup", "tarnvale"}});
  device_ = connectDevice("rollout-device");
  ASSERT_NO_FATAL_FAILURE(one.start());
  ASSERT_NO_FATAL_FAILURE(two.start());
  Acknowledger acks(*device_);
  acks.silent = {"K3", "K4"};
  ASSERT_EQ(startRollout("k6", devices, 2).status, 0);
  ASSERT_TRUE(driveUntil(
      acks, [&] { return acks.pushes["K3"] > 0 && acks.pushes["K4"] > 0; }, 30s))
      << one.log() << two.log();

  // Exactly one instance holds the lease and pushes.
  const std::string owner = db_->scalar("SELECT lease_owner FROM rollouts WHERE name = 'k6'").value_or("");
  Instance* driver = owner.find(fmt::format("-{}-", one.pid())) != std::string::npos ? &one : &two;
  Instance* other = driver == &one ? &two : &one;
  ASSERT_NE(owner.find(fmt::format("-{}-", driver->pid())), std::string::npos) << owner;
  EXPECT_EQ(other->count("/cmd/file/fib/content "), 0) << other->log();

  driver->stop(SIGKILL);
  acks.silent.clear();
  other->mark();
  ASSERT_TRUE(driveUntilState(acks, "k6", "done", 90s)) << other->log();
  EXPECT_EQ(deviceStates("k6"), std::vector<std::string>(6, "acknowledged"));
  EXPECT_GT(other->count("local/devid/K3/cmd/file/fib/content "), 0) << "K3 pushed again by the other instance";
  other->stop(SIGTERM);
}

}  // namespace
}  // namespace tarnvale::testing
