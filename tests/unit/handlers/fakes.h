#pragma once
// In-memory stand-ins for what the handlers work with: a device store, a
// publisher and an alert sink that record what they are asked, and a fixed
// clock. Enough to run every handler decision without a server.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/builtin.h"
#include "handlers/context.h"
#include "handlers/push_scheduler.h"
#include "mail/alerts.h"
#include "mqtt/publisher.h"
#include "mqtt/subscription.h"
#include "protocol/topic.h"
#include "store/db.h"
#include "store/push_locks.h"
#include "support/fake_clock.h"

namespace tarnvale::handlers::testing {

// A row of `devices` as the fake keeps it: the seven documents and their
// digests by document name.
struct StoredDevice {
  std::string applyFrom;
  std::map<std::string, std::string> documents;
  std::map<std::string, std::string> digests;
  std::string area = "local";  // the `area` and `s_role` columns
  std::string role = "device";
};

// Used from the handler's thread only: push tasks never reach the store.
class FakeStore final : public store::DB {
 public:
  // SaveBoots: several boots recorded together; unless it is made to fail,
  // each is then done as alone.
  enum class Op { GetApplyFrom, GetDevice, GetUuid, SaveUuid, UpdateConfigs, SaveBoots };
  struct Call {
    Op op;
    std::string devId;
    bool operator==(const Call&) const = default;
  };

  // Adds a device row: the given documents, the others empty, and the MD5
  // of each as its digest (as the store keeps them).
  StoredDevice& addDevice(const std::string& devId, const std::string& applyFrom,
                          const std::map<std::string, std::string>& documents = {});
  // Makes every later call of `op` fail with `text`.
  void fail(Op op, const std::string& text) { failures_.insert_or_assign(op, Error(text)); }

  std::map<std::string, StoredDevice> devices;
  std::map<std::string, std::string> bootUuids;  // dev_id -> uuid column text
  std::vector<Call> calls;
  // What each UpdateConfigsByDevID call was handed.
  std::vector<std::map<std::string, nlohmann::json>> updates;

  Result<model::Device> GetApplyFromByDevId(const std::string& devId) override;
  Result<model::Device> GetDeviceByDevId(const std::string& devId) override;
  Result<std::string> GetUuidByDevId(const std::string& devId) override;
  MaybeError SaveUuidByDevId(std::span<const std::uint8_t> uuid, const std::string& devId) override;
  MaybeError UpdateConfigsByDevID(const std::string& devId,
                                  const std::map<std::string, nlohmann::json>& configs) override;
  Result<std::vector<Result<model::Device>>> GetApplyFromAndSaveUuidsByDevIds(
      std::span<const store::BootRequest> boots) override;

 private:
  MaybeError called(Op op, const std::string& devId);
  std::map<Op, Error> failures_;
};

void PrintTo(const FakeStore::Call& call, std::ostream* os);

struct Publication {
  std::string topic;
  int qos = 0;
  bool retained = false;
  std::string bytes;
};

// Safe from push threads; tests wait on what it has seen.
class RecordingPublisher final : public mqtt::Publisher {
 public:
  void setConnected(bool connected);
  bool hasConnected() const override;
  bool publish(const std::string& topic, int qos, bool retained, const std::string& bytes) override;

  std::vector<Publication> published() const;
  std::vector<Publication> publishedOn(const std::string& topic) const;
  // Waits until `n` publications went out on `topic`; false if they did
  // not within a bound far beyond any healthy run.
  bool awaitOn(const std::string& topic, std::size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool connected_ = true;               // guarded by mu_
  std::vector<Publication> published_;  // guarded by mu_
};

struct RaisedAlert {
  mail::Alert alert;
  std::string originFile;
  std::string originFunction;
};

class RecordingAlerts final : public mail::Alerts {
 public:
  std::vector<RaisedAlert> raised() const;

 private:
  void post(mail::Alert alert, mail::Origin origin) override;

  mutable std::mutex mu_;
  std::vector<RaisedAlert> raised_;  // guarded by mu_
};

// Every outgoing record of a test carries this timestamp.
inline constexpr std::int64_t kNow = 1700000000;

// Push locks of a single instance: every lock is granted (the in-process
// one-push-per-device-and-kind rule still holds through FilePushes).
class SingleInstancePushLocks final : public store::PushLocks {
 public:
  Result<std::unique_ptr<store::PushLease>> tryLock(const std::string&, std::string_view) override {
    return {std::make_unique<store::PushLease>(), std::nullopt};
  }
};

// The pacing the service uses.
inline constexpr PushSettings kPushSettings{3, std::chrono::seconds(1), std::chrono::seconds(20), 1000};

// A handler context made of the fakes above, with a fake clock: pushes move
// on only when the test advances it, and records are stamped kNow until then.
struct FakeContext {
  FakeContext() = default;
  explicit FakeContext(const PushSettings& settings) : pushes(std::in_place, clock, settings) {}
  // Stops running pushes before the fakes they use go away.
  ~FakeContext() { stopPushes(); }
  FakeContext(const FakeContext&) = delete;
  FakeContext& operator=(const FakeContext&) = delete;

  // Ends the running pushes without another step (destroys the scheduler).
  void stopPushes() { pushes.reset(); }
  // Moves the timers' clock on and runs the push steps that fell due.
  void advance(Clock::duration d) {
    clock.advance(d);
    pushes->runDue();
  }

  FakeStore store;
  RecordingPublisher publisher;
  RecordingAlerts alerts;
  tarnvale::testing::FakeClock clock{std::chrono::sys_seconds(std::chrono::seconds(kNow))};
  metrics::Metrics metrics;
  std::optional<PushScheduler> pushes{std::in_place, clock, kPushSettings};
  SingleInstancePushLocks pushLocks;
  Context ctx{store, publisher, alerts, *pushes, pushLocks, clock, metrics, config::validModemRevisions};
};

// Polls `condition` until it holds; false after the same bound as awaitOn.
bool eventually(const std::function<bool()>& condition);

inline mqtt::Message message(std::string topic, std::string payload) { return {std::move(topic), std::move(payload)}; }

}  // namespace tarnvale::handlers::testing
