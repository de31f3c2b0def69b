// The rollout driver on fake time, with the handlers' fakes and a rollout
// store in memory: pushes started per batch, outcomes recorded, restore
// before a stop and after an abort, and a push that ended while the broker
// was away pushed again.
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
#include "support/log_capture.h"

namespace tarnvale::rollout {
namespace {

using handlers::testing::FakeContext;
using std::chrono::seconds;

// One rollout in memory, as the database would keep it: its lease on the
// fake clock, and the documents it writes in the handlers' fake store.
class MemoryRolloutStore final : public RolloutStore {
 public:
  MemoryRolloutStore(handlers::testing::FakeStore& documents, tarnvale::testing::FakeClock& clock)
      : documents_(&documents), clock_(&clock) {}

  Rollout current;  // the one rollout
  std::vector<RolloutDevice> devices;
  std::map<std::uint32_t, PreviousDocument> previous_;
  std::map<std::uint32_t, std::string> written_;  // the digest each device's write gave it
  std::string leaseOwner;
  Clock::time_point leaseExpires;
  int claims = 0;
  int refused = 0;  // writes refused for want of the lease
  // Device id -> how many of its next preparations fail, and with what.
  std::map<std::string, std::pair<int, std::string>> failPrepare;
  Clock::duration prepareTakes{};  // a slow database

  Result<std::vector<Rollout>> claim(const std::string& owner, unsigned leaseSeconds) override {
    ++claims;
    if (!active(current.state)) return {{}, std::nullopt};
    if (leaseOwner.empty() || leaseOwner == owner || clock_->now() >= leaseExpires) {
      leaseOwner = owner;
      leaseExpires = clock_->now() + seconds(leaseSeconds);
    }
    if (leaseOwner != owner) return {{}, std::nullopt};
    return {{current}, std::nullopt};
  }
  Result<std::vector<RolloutDevice>> batchDevices(std::uint64_t, std::uint32_t batch) override {
    std::vector<RolloutDevice> out;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(out), [&](auto& d) { return d.batch == batch; });
    return {out, std::nullopt};
  }
  Result<PreparedPush> preparePush(const Rollout& r, const RolloutDevice& device, const std::string& owner) override {
    clock_->advance(prepareTakes);
    if (auto failing = failPrepare.find(device.devId); failing != failPrepare.end() && failing->second.first > 0) {
      --failing->second.first;
      return {{}, Error(failing->second.second)};
    }
    if (!holds(owner)) return {{Fenced::LeaseLost, {}}, std::nullopt};
    const auto row = documents_->devices.find(device.devId);
    if (row == documents_->devices.end()) return {{}, Error::NotFound()};
    if (!previous_.contains(device.position)) {
      previous_[device.position] = {row->second.documents.at(r.docName), row->second.digests.at(r.docName)};
    }
    if (auto err = documents_->UpdateConfigsByDevID(device.devId, {{r.docName, nlohmann::json(r.document)}})) {
      return {{}, err};
    }
    written_[device.position] = row->second.digests.at(r.docName);
    auto& d = devices.at(device.position);
    if (d.state == DeviceState::Pending) d.state = DeviceState::Pushing;
    return {{Fenced::Written, row->second.documents.at(r.docName)}, std::nullopt};
  }
  Result<Fenced> setOutcome(std::uint64_t, std::uint32_t position, DeviceState outcome, const std::string& note,
                            const std::string& owner) override {
    if (!holds(owner)) return {Fenced::LeaseLost, std::nullopt};
    auto& d = devices.at(position);
    if (d.state != DeviceState::Pending && d.state != DeviceState::Pushing) return {Fenced::Unchanged, std::nullopt};
    d.state = outcome;
    d.note = note;
    return {Fenced::Written, std::nullopt};
  }
  Result<PreviousDocument> previous(std::uint64_t, std::uint32_t position) override {
    const auto kept = previous_.find(position);
    return {kept == previous_.end() ? PreviousDocument{} : kept->second, std::nullopt};
  }
  Result<Restored> restore(const Rollout& r, std::uint32_t position, const std::string& devId,
                           const std::string& owner) override {
    if (!holds(owner)) return {Restored::LeaseLost, std::nullopt};
    const auto kept = previous_.find(position);
    const auto row = documents_->devices.find(devId);
    if (kept == previous_.end() || row == documents_->devices.end()) {
      return {Restored::Nothing, std::nullopt};
    }
    const std::string previousText = kept->second.document.value_or("");
    const std::string stored = row->second.digests.at(r.docName);
    if (stored != store::md5Hex(previousText) && stored != written_.at(position)) {
      devices.at(position).note = "kept";
      return {Restored::Kept, std::nullopt};
    }
    if (auto err = documents_->UpdateConfigsByDevID(devId, {{r.docName, nlohmann::json(previousText)}})) {
      return {{}, err};
    }
    devices.at(position).note = "restored";
    return {Restored::Written, std::nullopt};
  }
  Result<bool> endBatch(const Rollout& r, const std::string& owner, BatchEnd end) override {
    if (r.currentBatch != current.currentBatch || !active(current.state) || !holds(owner)) return {false, std::nullopt};
    if (end == BatchEnd::NextBatch) ++current.currentBatch;
    if (end == BatchEnd::Stop) current.state = RolloutState::Stopped;
    if (end == BatchEnd::Done) current.state = RolloutState::Done;
    return {true, std::nullopt};
  }
  MaybeError release(const std::string& owner) override {
    if (leaseOwner == owner) leaseOwner.clear();
    return std::nullopt;
  }
  Result<std::vector<std::pair<RolloutState, std::uint64_t>>> countByState() override {
    return {{{current.state, 1}}, std::nullopt};
  }
  Result<Rollout> rollout(std::uint64_t) override { return {current, std::nullopt}; }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& d : devices) out.emplace_back(stateName(d.state));
    return out;
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.note);
    return out;
  }

 private:
  // As the database's look at the lease: held unexpired, or held last by
  // `owner` once the rollout has ended.
  bool holds(const std::string& owner) {
    const bool held = leaseOwner == owner && (clock_->now() < leaseExpires || !active(current.state));
    if (!held) ++refused;
    return held;
  }

  handlers::testing::FakeStore* documents_;
  tarnvale::testing::FakeClock* clock_;
};

class RolloutDriverTest : public ::testing::Test {
 protected:
  // `ids` in batches of `batchSize`, each registered with role "device".
  void record(const std::vector<std::string>& ids, std::uint32_t batchSize, std::uint32_t maxFailures,
              bool restoreFailed) {
    store_.current = {1,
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
      store_.devices.push_back({i, batchOf(i, batchSize), ids[i], DeviceState::Pending, {}});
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
  MemoryRolloutStore store_{fake_.store, fake_.clock};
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
  EXPECT_EQ(store_.current.currentBatch, 1U);
  driver_.turn();
  EXPECT_EQ(sends("C"), 1U);
  acknowledge("C");
  fake_.advance(seconds(1));
  driver_.turn();
  EXPECT_EQ(store_.states(), std::vector<std::string>(3, "acknowledged"));
  EXPECT_EQ(store_.current.state, RolloutState::Done);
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
  EXPECT_EQ(store_.current.state, RolloutState::Stopped);
  EXPECT_EQ(store_.states(), (std::vector<std::string>{"acknowledged", "failed", "pending", "pending"}));
  EXPECT_EQ(fake_.store.devices.at("B").documents.at("fib.json"), "{\"old\":1}") << "restored";
  EXPECT_EQ(fake_.store.devices.at("A").documents.at("fib.json"), kNew) << "kept";
  EXPECT_EQ(sends("D"), 0U);
}

// An operator aborts while pushes run: with --restore-failed, a device whose
// push then fails gets its old file back, as before a stop; one that
// acknowledges keeps the new one. Without it, nothing is put back.
TEST_F(RolloutDriverTest, APushThatFailsAfterAnAbortIsRestoredWhenTheRolloutAsks) {
  for (const bool restoreFailed : {true, false}) {
    SCOPED_TRACE(restoreFailed ? "--restore-failed" : "without --restore-failed");
    store_ = MemoryRolloutStore(fake_.store, fake_.clock);
    fake_.store.devices.clear();
    record({"A", "B", "C"}, 2, 0, restoreFailed);
    driver_.turn();
    store_.current.state = RolloutState::Aborted;  // tarnvalectl rollout abort
    acknowledge("A");
    for (int i = 0; i < 3; ++i) fake_.advance(seconds(1));  // B: three sends, then given up
    driver_.turn();
    EXPECT_EQ(store_.states(), (std::vector<std::string>{"acknowledged", "failed", "pending"}));
    EXPECT_EQ(fake_.store.devices.at("A").documents.at("fib.json"), kNew);
    EXPECT_EQ(fake_.store.devices.at("B").documents.at("fib.json"), restoreFailed ? "{\"old\":1}" : kNew);
    EXPECT_EQ(fake_.store.devices.at("B").digests.at("fib.json"), store::md5Hex(restoreFailed ? "{\"old\":1}" : kNew));
    EXPECT_EQ(sends("C"), 0U) << "no push starts after an abort";
  }
}

TEST_F(RolloutDriverTest, ADeviceWithoutARowFails) {
  record({"norow1", "B"}, 2, 50, false);
  driver_.turn();
  EXPECT_EQ(store_.states(), (std::vector<std::string>{"failed", "pushing"}));
  acknowledge("B");
  fake_.advance(seconds(1));
  driver_.turn();
  EXPECT_EQ(store_.current.state, RolloutState::Done) << "one of two is within 50%";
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
  EXPECT_EQ(store_.current.state, RolloutState::Done);
}

TEST_F(RolloutDriverTest, ADigestReportDuringTheRolloutPushChangesNothing) {
  record({"A"}, 1, 0, false);
  driver_.turn();
  handlers::prFileMd5Handle(fake_.ctx, handlers::testing::message("local/devid/A/report/file/fib/md5", "stale"));
  EXPECT_EQ(sends("A"), 1U);
  EXPECT_EQ(fake_.store.devices.at("A").documents.at("fib.json"), kNew);
}

// Another instance holds the lease once this one's lapsed: whatever this
// one's pushes still bring is not written, it pushes nothing more, and when
// it takes the rollout up again it pushes again what has no outcome, which
// is then counted once.
TEST_F(RolloutDriverTest, ALostLeaseWritesNothingAndATakenUpOnePushesAgain) {
  tarnvale::testing::LogCapture log(4);
  record({"A", "B"}, 1, 0, false);
  driver_.turn();
  ASSERT_EQ(sends("A"), 1U);
  store_.leaseOwner = "other";  // this instance stalled past its lease; another took it
  store_.leaseExpires = fake_.clock.now() + seconds(10);
  acknowledge("A");
  fake_.advance(seconds(1));
  driver_.turn();
  driver_.turn();
  EXPECT_EQ(store_.states(), (std::vector<std::string>{"pushing", "pending"})) << "the late outcome is not written";
  EXPECT_EQ(fake_.metrics.snapshot().rolloutDevicesAcknowledged, 0U);
  EXPECT_EQ(sends("B"), 0U);
  EXPECT_EQ(log.linesWith("this instance no longer holds its lease").size(), 1U) << log.text();

  store_.leaseOwner.clear();  // the other instance stopped and let it go
  driver_.turn();
  EXPECT_EQ(sends("A"), 2U) << "pushed again under the new lease";
  acknowledge("A");
  fake_.advance(seconds(1));
  driver_.turn();
  driver_.turn();
  acknowledge("B");
  fake_.advance(seconds(1));
  driver_.turn();
  EXPECT_EQ(store_.current.state, RolloutState::Done);
  EXPECT_EQ(fake_.metrics.snapshot().rolloutDevicesAcknowledged, 2U);
}

// Each preparation takes a second of a slow database: a batch of forty
// outlasts the ten-second lease several times over, and the turn renews the
// lease as it goes, so that none of its writes finds the lease lapsed.
TEST_F(RolloutDriverTest, ALongTurnRenewsTheLeaseAsItGoes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back("D" + std::to_string(i));
  record(ids, 40, 0, false);
  store_.prepareTakes = seconds(1);
  driver_.turn();
  EXPECT_EQ(store_.states(), std::vector<std::string>(40, "pushing"));
  EXPECT_EQ(store_.refused, 0);
  EXPECT_GE(store_.claims, 40 / 3) << "renewed every few devices";
}

// A device whose push cannot be prepared fails after three tries in a row,
// with the reason in its note; one that succeeds in between starts over.
// Each device's error is logged once, though the errors of two devices
// alternate turn after turn.
TEST_F(RolloutDriverTest, ADeviceWhosePreparationKeepsFailingFailsWithTheReason) {
  tarnvale::testing::LogCapture log(4);
  record({"A", "B", "C"}, 3, 100, false);
  store_.failPrepare = {{"A", {100, "Lock wait timeout exceeded"}},
                        {"B", {100, "Deadlock found when trying to get lock"}},
                        {"C", {2, "Lost connection to server during query"}}};
  for (int i = 0; i < 3; ++i) driver_.turn();
  EXPECT_EQ(store_.states(), (std::vector<std::string>{"failed", "failed", "pushing"}));
  EXPECT_EQ(store_.notes(), (std::vector<std::string>{
                                "preparing its push failed 3 times: Lock wait timeout exceeded",
                                "preparing its push failed 3 times: Deadlock found when trying to get lock", ""}));
  EXPECT_EQ(fake_.metrics.snapshot().rolloutDevicesFailed, 2U);
  for (const char* error :
       {"rollout r: A: Lock wait timeout exceeded", "rollout r: B: Deadlock found", "rollout r: C: Lost connection"}) {
    EXPECT_EQ(log.linesWith(error).size(), 1U) << error << "\n" << log.text();
  }
  EXPECT_EQ(log.linesWith("rollout r: device A failed: preparing its push failed 3 times").size(), 1U);
  for (int i = 0; i < 3; ++i) driver_.turn();
  EXPECT_EQ(log.linesWith("Lock wait timeout").size(), 2U) << "nothing more once it failed";
  acknowledge("C");
  fake_.advance(seconds(1));
  driver_.turn();
  EXPECT_EQ(store_.current.state, RolloutState::Done) << "every device of the batch ended";
}

// The device reports the file it ran before while the rollout's push runs:
// the report leaves the new file stored, so the device's acknowledgement of
// it still matches and the device counts acknowledged.
TEST_F(RolloutDriverTest, AReportOfTheOldFileDuringThePushLeavesTheDeviceAcknowledged) {
  record({"A"}, 1, 0, true);
  driver_.turn();
  handlers::prConfigHandle(
      fake_.ctx,
      handlers::testing::message(
          "local/devid/A/report/config",
          R"({"uuid":"00112233-4455-6677-8899-aabbccddeeff","timestamp":1,"role":"device","cmd":"config",)"
          R"("data":{"configs":[{"name":"fib.json","content":"{\"old\":1}"},{"name":"kel.json","content":"k"}]}})"));
  EXPECT_EQ(fake_.store.devices.at("A").documents.at("fib.json"), kNew);
  EXPECT_EQ(fake_.store.devices.at("A").documents.at("kel.json"), "k") << "the rest of the report is saved";
  handlers::pcFileContentMd5Handle(
      fake_.ctx, handlers::testing::message("local/devid/A/cmd/file/fib/content/md5", store::md5Hex(kNew)));
  fake_.advance(seconds(1));
  driver_.turn();
  EXPECT_EQ(store_.states(), std::vector<std::string>{"acknowledged"});
  EXPECT_EQ(store_.current.state, RolloutState::Done);
}

// An operator set the device's file while its push ran: when the rollout
// stops, restore leaves that file and says so.
TEST_F(RolloutDriverTest, RestoreKeepsADocumentSetAfterTheRolloutWrote) {
  record({"A", "B"}, 2, 0, true);
  driver_.turn();
  ASSERT_FALSE(fake_.store.UpdateConfigsByDevID("A", {{"fib.json", "{\"operator\":1}"}}));
  for (int i = 0; i < 3; ++i) fake_.advance(seconds(1));  // both silent: given up
  driver_.turn();
  EXPECT_EQ(store_.current.state, RolloutState::Stopped);
  EXPECT_EQ(fake_.store.devices.at("A").documents.at("fib.json"), "{\"operator\":1}");
  EXPECT_EQ(fake_.store.devices.at("B").documents.at("fib.json"), "{\"old\":1}");
  EXPECT_EQ(store_.notes(), (std::vector<std::string>{"kept", "restored"}));
}

}  // namespace
}  // namespace tarnvale::rollout
