// The rollout driver on fake time, with the handlers' fakes and a rollout
// store in memory: pushes started per batch, outcomes recorded, restore
// before a stop, and a push that ended while the broker was away pushed again.
#include "rollout/rollout_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "fakes.h"
#include "handlers/handlers.h"
#include "store/digest.h"

namespace tarnvale::rollout {
namespace {

using handlers::testing::FakeContext;
using std::chrono::seconds;

// One rollout in memory, as the database would keep it.
class MemoryRolloutStore final : public RolloutStore {
 public:
  Rollout rollout;
  std::vector<RolloutDevice> devices;
  std::map<std::uint32_t, PreviousDocument> previous_;

  Result<std::vector<Rollout>> claim(const std::string&, unsigned) override {
    if (!active(rollout.state)) return {{}, std::nullopt};
    return {{rollout}, std::nullopt};
  }
  Result<std::vector<RolloutDevice>> batchDevices(std::uint64_t, std::uint32_t batch) override {
    std::vector<RolloutDevice> out;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(out), [&](auto& d) { return d.batch == batch; });
    return {out, std::nullopt};
  }
  MaybeError beginPush(std::uint64_t, const RolloutDevice& device, const std::string&) override {
    auto& d = devices.at(device.position);
    if (d.state == DeviceState::Pending) {
      previous_[device.position] = {std::string("{\"old\":1}"), store::md5Hex("{\"old\":1}")};
      d.state = DeviceState::Pushing;
    }
    return std::nullopt;
  }
  MaybeError setOutcome(std::uint64_t, std::uint32_t position, DeviceState outcome) override {
    devices.at(position).state = outcome;
    return std::nullopt;
  }
  Result<PreviousDocument> previous(std::uint64_t, std::uint32_t position) override {
    return {previous_.at(position), std::nullopt};
  }
  MaybeError endBatch(const Rollout& r, const std::string&, BatchEnd end) override {
    if (r.currentBatch != rollout.currentBatch) return std::nullopt;
    if (end == BatchEnd::NextBatch) ++rollout.currentBatch;
    if (end == BatchEnd::Stop) rollout.state = RolloutState::Stopped;
    if (end == BatchEnd::Done) rollout.state = RolloutState::Done;
    return std::nullopt;
  }
  MaybeError release(const std::string&) override { return std::nullopt; }
  Result<std::vector<std::pair<RolloutState, std::uint64_t>>> countByState() override {
    return {{{rollout.state, 1}}, std::nullopt};
  }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& d : devices) out.emplace_back(stateName(d.state));
    return out;
  }
};

class RolloutDriverTest : public ::testing::Test {
 protected:
  // `ids` in batches of `batchSize`, each registered with role "device".
  void record(const std::vector<std::string>& ids, std::uint32_t batchSize, std::uint32_t maxFailures,
              bool restoreFailed) {
    store_.rollout = {1,
                      "r",
                      "fib.json",
                      kNew,
                      store::md5Hex(kNew),
                      {batchSize, maxFailures, restoreFailed},
                      RolloutState::Running,
                      0,
                      batchCount(ids.size(), batchSize),
                      {}};
    for (std::uint32_t i = 0; i < ids.size(); ++i) {
      store_.devices.push_back({i, batchOf(i, batchSize), ids[i], DeviceState::Pending});
      if (ids[i].starts_with("norow")) continue;
      fake_.store.addDevice(ids[i], "cloud", {{"fib.json", "{\"old\":1}"}});
    }
  }
  // The device acknowledges what it was sent; the push sees it at its next check.
  void acknowledge(const std::string& devId) { fake_.ctx.pushes.acknowledge("local/devid/" + devId, "fib"); }
  std::size_t sends(const std::string& devId) {
    return fake_.publisher.publishedOn("local/devid/" + devId + "/cmd/file/fib/content").size();
  }

  static constexpr const char* kNew = "{\"new\":1}";
  FakeContext fake_;
  MemoryRolloutStore store_;
  std::atomic<bool> up_{true};
  std::atomic<std::uint64_t> connections_{1};
  RolloutDriver driver_{
      store_,      fake_.store,   fake_.ctx, {[this] { return up_.load(); }, [this] { return connections_.load(); }},
      fake_.clock, fake_.metrics, {"me"}};
};

TEST_F(RolloutDriverTest, BatchesMoveOnAcknowledgementsAndEndDone) {
  record({"A", "B", "C"}, 2, 0, false);
  driver_.turn();
  EXPECT_EQ(store_.states(), (std::vector<std::string>{"pushing", "pushing", "pending"}));
  EXPECT_EQ(sends("A"), 1U);
  EXPECT_EQ(fake_.store.devices.at("A").documents.at("fib.json"), kNew) << "the new file is stored before the push";
  EXPECT_EQ(fake_.store.devices.at("A").digests.at("fib.json"), store::md5Hex(kNew));
  acknowledge("A");
  acknowledge("B");
  fake_.advance(seconds(1));
  driver_.turn();  // outcomes, then the batch ends
  EXPECT_EQ(store_.rollout.currentBatch, 1U);
  driver_.turn();
  EXPECT_EQ(sends("C"), 1U);
  acknowledge("C");
  fake_.advance(seconds(1));
  driver_.turn();
  EXPECT_EQ(store_.states(), std::vector<std::string>(3, "acknowledged"));
  EXPECT_EQ(store_.rollout.state, RolloutState::Done);
  EXPECT_EQ(fake_.metrics.snapshot().rolloutDevicesAcknowledged, 3U);
}

TEST_F(RolloutDriverTest, AFailedBatchIsRestoredBeforeTheRolloutStops) {
  record({"A", "B", "norow", "D"}, 2, 0, true);
  driver_.turn();
  acknowledge("A");
  for (int i = 0; i < 3; ++i) fake_.advance(seconds(1));  // B: three sends, then given up
  EXPECT_EQ(sends("B"), 3U);
  EXPECT_EQ(fake_.alerts.raised().size(), 1U) << "the usual alert";
  driver_.turn();
  EXPECT_EQ(store_.rollout.state, RolloutState::Stopped);
  EXPECT_EQ(store_.states(), (std::vector<std::string>{"acknowledged", "failed", "pending", "pending"}));
  EXPECT_EQ(fake_.store.devices.at("B").documents.at("fib.json"), "{\"old\":1}") << "restored";
  EXPECT_EQ(fake_.store.devices.at("A").documents.at("fib.json"), kNew) << "kept";
  EXPECT_EQ(sends("D"), 0U);
}

TEST_F(RolloutDriverTest, ADeviceWithoutARowFails) {
  record({"norow1", "B"}, 2, 50, false);
  driver_.turn();
  EXPECT_EQ(store_.states(), (std::vector<std::string>{"failed", "pushing"}));
  acknowledge("B");
  fake_.advance(seconds(1));
  driver_.turn();
  EXPECT_EQ(store_.rollout.state, RolloutState::Done) << "one of two is within 50%";
  EXPECT_EQ(fake_.metrics.snapshot().rolloutDevicesFailed, 1U);
}

TEST_F(RolloutDriverTest, APushThatEndedWhileTheBrokerWasAwayIsPushedAgain) {
  record({"A"}, 1, 0, false);
  driver_.turn();
  up_ = false;  // the connection drops under the push
  for (int i = 0; i < 3; ++i) fake_.advance(seconds(1));
  driver_.turn();
  EXPECT_EQ(store_.states(), std::vector<std::string>{"pushing"}) << "not the device's failure";
  EXPECT_EQ(sends("A"), 3U) << "nothing new while the broker is away";
  up_ = true;
  connections_ = 2;
  driver_.turn();
  EXPECT_EQ(sends("A"), 4U) << "pushed again once connected";
  acknowledge("A");
  fake_.advance(seconds(1));
  driver_.turn();
  EXPECT_EQ(store_.rollout.state, RolloutState::Done);
}

TEST_F(RolloutDriverTest, ADigestReportDuringTheRolloutPushChangesNothing) {
  record({"A"}, 1, 0, false);
  driver_.turn();
  handlers::prFileMd5Handle(fake_.ctx, handlers::testing::message("local/devid/A/report/file/fib/md5", "stale"));
  EXPECT_EQ(sends("A"), 1U);
  EXPECT_EQ(fake_.store.devices.at("A").documents.at("fib.json"), kNew);
}

}  // namespace
}  // namespace tarnvale::rollout
