// What a rollout does with its batch under way: which devices are pushed,
// and when and how the batch ends.
#include "rollout/batch_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnvale::rollout {
namespace {

using D = DeviceState;

// One letter per device: p pending, s pushing, S pushing with its push
// running here, a acknowledged, f failed.
std::vector<BatchMember> batch(std::string_view letters) {
  std::vector<BatchMember> out;
  for (const char c : letters) {
    BatchMember m;
    // The size before the push is the device's index, so ids run d0, d1, d2 in letter order,
    // matching the indices expected in push and restore.
    m.devId = std::string("d") + std::to_string(out.size());
    // Any letter other than p, a or f becomes Pushing, so a mistyped letter in a row is not caught
    // here.
    m.state = c == 'p' ? D::Pending : c == 'a' ? D::Acknowledged : c == 'f' ? D::Failed : D::Pushing;
    m.inFlight = c == 'S';
    out.push_back(m);
  }
  return out;
}

struct Case {
  std::string_view name;
  RolloutState state;
  std::string_view devices;
  // A percentage of the batch's devices, and the batch stops only when the failed share is above
  // it. One of three is 33.3%, which is over 33 but within 34. With 0 a single failure stops the
  // batch; with 100 none can.
  std::uint32_t maxFailures;
  bool restoreFailed;
  // Turns NextBatch into Done, but does not outrank Stop: "aaf" at 33 stops even in the last
  // batch.
  bool last;
  // Indices of devices that are pending, or pushing without a push running here. In "SSas" only
  // index 3 qualifies.
  std::vector<std::size_t> push;
  BatchEnd end;
  // Filled only when the batch ends in Stop and restoreFailed is set; failures within the
  // threshold are not restored.
  std::vector<std::size_t> restore;
};

// Failures are judged only once every device is acknowledged or failed, so "afS" stays Open even
// at threshold 0. Pausing holds back a batch whose devices are all pending and the move to the
// next batch, while Done and Stop still come through. For aborted, done and stopped rollouts, Open
// with empty lists means there is nothing to do.
const Case kCases[] = {
    {"a new batch pushes every device",
     RolloutState::Running,
     "pppp",
     0,
     false,
     false,
     {0, 1, 2, 3},
     BatchEnd::Open,
     {}},
    {"pushes running here are left alone", RolloutState::Running, "SSas", 0, false, false, {3}, BatchEnd::Open, {}},
    {"all acknowledged: the next batch", RolloutState::Running, "aaaa", 0, false, false, {}, BatchEnd::NextBatch, {}},
    {"all acknowledged in the last batch: done", RolloutState::Running, "aa", 0, false, true, {}, BatchEnd::Done, {}},
    {"one failure with no failures allowed: stop",
     RolloutState::Running,
     "afaa",
     0,
     false,
     false,
     {},
     BatchEnd::Stop,
     {}},
    {"stop restores the failed devices when asked",
     RolloutState::Running,
     "afaf",
     0,
     true,
     false,
     {},
     BatchEnd::Stop,
     {1, 3}},
    {"exactly the threshold does not stop",
     RolloutState::Running,
     "afaf",
     50,
     true,
     false,
     {},
     BatchEnd::NextBatch,
     {}},
    {"more than the threshold stops", RolloutState::Running, "ff", 50, true, false, {}, BatchEnd::Stop, {0, 1}},
    {"one in three is more than 33%", RolloutState::Running, "aaf", 33, false, true, {}, BatchEnd::Stop, {}},
    {"one in three is within 34%", RolloutState::Running, "aaf", 34, false, true, {}, BatchEnd::Done, {}},
    {"100% never stops", RolloutState::Running, "ff", 100, true, false, {}, BatchEnd::NextBatch, {}},
    {"no outcome yet: no end", RolloutState::Running, "afS", 0, true, false, {}, BatchEnd::Open, {}},
    {"paused: a batch not begun waits", RolloutState::Paused, "pppp", 0, false, false, {}, BatchEnd::Open, {}},
    {"paused: a begun batch finishes", RolloutState::Paused, "aSps", 0, false, false, {2, 3}, BatchEnd::Open, {}},
    {"paused: no next batch", RolloutState::Paused, "aa", 0, false, false, {}, BatchEnd::Open, {}},
    {"paused: the last batch still ends", RolloutState::Paused, "aa", 0, false, true, {}, BatchEnd::Done, {}},
    {"paused: a failed batch still stops", RolloutState::Paused, "fa", 0, true, false, {}, BatchEnd::Stop, {0}},
    {"aborted: nothing", RolloutState::Aborted, "ppss", 0, false, false, {}, BatchEnd::Open, {}},
    {"done: nothing", RolloutState::Done, "aa", 0, false, true, {}, BatchEnd::Open, {}},
    {"stopped: nothing", RolloutState::Stopped, "ff", 0, true, false, {}, BatchEnd::Open, {}},
};

TEST(BatchPlan, DecidesPushesAndTheEndOfTheBatch) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto members = batch(c.devices);
    // The leading 2 is the same for every row although rows hold two to four devices; the failed
    // share is taken from the devices passed in.
    const auto plan = planBatch(c.state, {2, c.maxFailures, c.restoreFailed}, c.last, members);
    EXPECT_EQ(plan.push, c.push);
    EXPECT_EQ(plan.end, c.end);
    EXPECT_EQ(plan.restore, c.restore);
  }
}

// The count rounds up: 7 devices in twos make 4 batches, the last with one device. Batch numbers
// start at 0, so device 6 falls in batch 3, the last of those four.
TEST(BatchPlan, BatchesTakeTheDevicesInOrderAndTheLastMayBeSmaller) {
  EXPECT_EQ(batchCount(8, 2), 4U);
  EXPECT_EQ(batchCount(7, 2), 4U);
  EXPECT_EQ(batchCount(2000, 200), 10U);
  EXPECT_EQ(batchCount(1, 200), 1U);
  EXPECT_EQ(batchOf(0, 2), 0U);
  EXPECT_EQ(batchOf(1, 2), 0U);
  EXPECT_EQ(batchOf(2, 2), 1U);
  EXPECT_EQ(batchOf(6, 2), 3U);
}

TEST(RolloutState, NamesRoundTrip) {
  // Both lists are written out by hand, so a newly added state is covered only once it is added
  // here.
  for (const auto s : {RolloutState::Running, RolloutState::Paused, RolloutState::Stopped, RolloutState::Aborted,
                       RolloutState::Done}) {
    EXPECT_EQ(rolloutStateNamed(stateName(s)), s);
  }
  for (const auto s : {D::Pending, D::Pushing, D::Acknowledged, D::Failed})
    EXPECT_EQ(deviceStateNamed(stateName(s)), s);
  // Lookup is case-sensitive, and an unknown or empty name gives an empty result, not a default
  // state.
  EXPECT_FALSE(rolloutStateNamed("Running"));
  EXPECT_FALSE(deviceStateNamed(""));
}

}  // namespace
}  // namespace tarnvale::rollout
