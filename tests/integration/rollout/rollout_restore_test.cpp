// Restore before a stop puts back only what the rollout's own write left:
// a device whose file an operator set while its rollout push ran keeps that
// file, and rollout status says so.
#include <nlohmann/json.hpp>

#include "rollout_fixture.h"
#include "store/digest.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using RolloutRestore = RolloutTest;

TEST_F(RolloutRestore, AFileAnOperatorSetDuringThePushIsKept) {
  const std::vector<std::string> devices{"S1", "S2"};
  addRolloutDevices(devices);
  ASSERT_NO_FATAL_FAILURE(startService());
  Acknowledger acks(*device_);
  acks.silent = {"S1", "S2"};
  const auto started = startRollout("s2", devices, 2, {"--restore-failed"});
  ASSERT_EQ(started.status, 0) << started.err;
  ASSERT_TRUE(driveUntil(
      acks, [&] { return acks.pushes["S1"] > 0 && acks.pushes["S2"] > 0; }, 30s))
      << service_->stderrText();

  constexpr const char* kOperatorFib = "{\"routes\":[{\"to\":\"192.168.0.0/16\"}]}";
  TempFile operatorFib(kOperatorFib);
  const auto set = ctl({"device", "set", "S1", "--doc", "fib=" + operatorFib.path()});
  ASSERT_EQ(set.status, 0) << set.err;

  // Both stay silent: the batch fails, and the rollout stops and restores.
  ASSERT_TRUE(driveUntilState(acks, "s2", "stopped")) << service_->stderrText();
  EXPECT_EQ(column("S1", "fib"), kOperatorFib) << "the operator's file stays";
  EXPECT_EQ(column("S1", "fib_md5"), store::md5Hex(kOperatorFib));
  EXPECT_EQ(column("S2", "fib"), kOldFib) << "restored";
  EXPECT_EQ(column("S2", "fib_md5"), store::md5Hex(kOldFib));

  const auto text = ctl({"rollout", "status", "s2"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("S1: fib.json changed after the rollout wrote it; kept, not restored\n"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("S2: saved fib.json restored\n"), std::string::npos) << text.out;
  const auto shown = nlohmann::json::parse(ctl({"rollout", "status", "s2", "--json"}).out);
  EXPECT_EQ(shown.at("batches")[0].at("devices")[0].at("note"),
            "fib.json changed after the rollout wrote it; kept, not restored");
}

}  // namespace
}  // namespace tarnvale::testing
