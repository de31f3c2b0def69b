/*
 * Runs a background thread that works in turns: it records the outcomes of ended pushes, reports
 * the rollout counts, renews the leases and moves each held rollout on by the plan made for its
 * batch. Push callbacks only queue an outcome under mu_ and wake the thread; the tenures, the
 * pushes in flight and the failure counts are used by the turns without that lock. Writes to the
 * rollout store carry the owner name, and an answer that the lease is lost ends the work on that
 * rollout until it is claimed again under a new tenure number.
 */
#include "rollout/rollout_driver.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <random>

#include "handlers/file_sync.h"
#include "handlers/rollout_push.h"
#include "logging/logger.h"
#include "model/documents.h"

namespace tarnvale::rollout {

// The random part keeps apart two processes with the same host name and pid, as a restarted
// container can have, so that a new process does not pass for the old one as a lease owner.
std::string instanceOwner() {
  std::array<char, HOST_NAME_MAX + 1> host{};
  // The last byte is held back and stays zero, so a host name cut to fit still ends in a
  // terminator.
  if (::gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
  std::random_device random;
  return fmt::format("{}-{}-{:08x}", host.data(), ::getpid(), random());
}

RolloutDriver::RolloutDriver(RolloutStore& rollouts, store::DB& documents, handlers::Context& ctx, BrokerLink broker,
                             Clock& clock, metrics::Metrics& metrics, DriverSettings settings)
    : rollouts_(rollouts),
      documents_(documents),
      ctx_(ctx),
      broker_(std::move(broker)),
      clock_(clock),
      metrics_(metrics),
      settings_(std::move(settings)) {}

// The thread uses the members, so it is joined before they are destroyed. After an explicit stop()
// this does nothing, as the thread is no longer joinable.
RolloutDriver::~RolloutDriver() { stop(); }

void RolloutDriver::start() {
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

void RolloutDriver::requestStop() {
  // Only asks: it neither waits for the turn under way nor releases the leases, so stop() is still
  // needed afterwards.
  if (thread_.joinable()) thread_.request_stop();
}

void RolloutDriver::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  // Released only after the join, since a turn still running could claim the leases again or write
  // under them.
  if (auto err = rollouts_.release(settings_.owner)) TV_WARN("rollouts: letting the leases go failed: {}", err->text());
}

void RolloutDriver::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    turn();
    std::unique_lock lock(mu_);
    // The predicate is there so that an outcome queued during the turn need not sit out the whole
    // tick.
    clock_.waitUntil(lock, changed_, stop, clock_.now() + settings_.tick, [this] { return !outcomes_.empty(); });
  }
}

namespace {

std::string rolloutKey(std::uint64_t rollout) { return fmt::format("rollout {}", rollout); }
std::string deviceKey(std::uint64_t rollout, std::uint32_t position) {
  return fmt::format("rollout {} device {}", rollout, position);
}
constexpr const char* kLeasesKey = "leases";

}  // namespace

void RolloutDriver::turn() {
  // Outcomes go first, so that the batch states read later in the turn already include them.
  recordOutcomes();
  reportStates();
  // Without the broker, outcomes and counts are still handled, but no lease is renewed and nothing
  // is pushed; leases may then lapse.
  if (!broker_.up()) return;
  const auto held = renew();
  if (!held) return;
  for (const auto& rollout : *held) drive(rollout);
}

void RolloutDriver::logOnce(const std::string& key, const std::string& line) {
  // A new key starts with an empty line, so its first error is logged; the same text is then held
  // back until it changes.
  auto& last = lastErrors_[key];
  if (line == last) return;
  last = line;
  TV_ERROR("{}", line);
}

std::optional<std::vector<Rollout>> RolloutDriver::renew() {
  // Read before the request goes out: the store cannot have started the lease earlier, so counting
  // from here errs on the early side.
  const auto sent = clock_.now();
  auto claimed = rollouts_.claim(settings_.owner, settings_.leaseSeconds);
  if (claimed.error) {
    logOnce(kLeasesKey, fmt::format("rollouts: {}", claimed.error->text()));
    return std::nullopt;
  }
  clearError(kLeasesKey);
  // The last renewal's leases ran at least a lease from when it was sent:
  // an answer that came within that (with a margin for the clocks' rates)
  // renewed them before they could expire, and no one held them meanwhile.
  const Clock::duration lease = std::chrono::seconds(settings_.leaseSeconds);
  // With a lease of 60 s, the answer has to come less than 54 s after the previous renewal was
  // sent. The first claim has no previous one and counts as broken.
  const bool unbroken = renewedAt_ && clock_.now() - *renewedAt_ < lease - lease / 10;
  renewedAt_ = sent;
  std::set<std::uint64_t> now;
  for (const auto& rollout : claimed.value) {
    now.insert(rollout.id);
    auto& tenure = tenures_[rollout.id];
    tenure.name = rollout.name;
    // After a gap the rollout gets a new number, so outcomes of pushes begun under the old one are
    // not recorded. With its pushes forgotten, a device still marked as pushing no longer counts
    // as in flight and is pushed again.
    if (!(unbroken && tenure.held)) {
      forget(rollout.id);
      tenure.id = ++lastTenure_;
    }
    tenure.held = true;
  }
  // No longer held: ended (the outcomes of its pushes under way are still
  // recorded), or taken by another instance (their writes find that out).
  for (auto& [id, tenure] : tenures_) {
    if (!now.contains(id)) tenure.held = false;
  }
  return std::move(claimed.value);
}

bool RolloutDriver::keepLease(std::uint64_t rollout) {
  const auto before = tenures_.find(rollout);
  if (before == tenures_.end() || !before->second.held) return false;
  const std::uint64_t tenure = before->second.id;
  // A renewal younger than a quarter of the lease is good enough: with 60 s, the store is asked
  // again only after 15 s.
  if (renewedAt_ && clock_.now() - *renewedAt_ < std::chrono::seconds(settings_.leaseSeconds) / 4) return true;
  if (!renew()) return false;
  const auto after = tenures_.find(rollout);
  // The renewal may have won back a lease that had lapsed. It is then held but under another
  // number, and the caller must stop, because its batch states were read under the old one.
  return after != tenures_.end() && after->second.held && after->second.id == tenure;
}

void RolloutDriver::leaseLost(std::uint64_t rollout) {
  // The tenure entry stays, marked as not held, so the warning comes once and a later claim starts
  // a new number.
  forget(rollout);
  auto tenure = tenures_.find(rollout);
  if (tenure == tenures_.end() || !tenure->second.held) return;
  tenure->second.held = false;
  TV_WARN("rollout {}: this instance no longer holds its lease; it writes nothing more for it", tenure->second.name);
}

void RolloutDriver::forget(std::uint64_t rollout) {
  // Drops the bookkeeping only: pushes under way run on, and their callbacks still queue outcomes.
  std::erase_if(inFlight_, [rollout](const DeviceKey& k) { return k.first == rollout; });
  std::erase_if(preparationFailures_, [rollout](const auto& entry) { return entry.first.first == rollout; });
}

void RolloutDriver::recordOutcomes() {
  std::vector<Outcome> ended;
  {
    std::lock_guard lock(mu_);
    // Taken in one swap, so that callbacks do not wait on mu_ during the store calls below.
    ended.swap(outcomes_);
  }
  for (const auto& o : ended) {
    inFlight_.erase(o.device);
    const auto tenure = tenures_.find(o.device.first);
    if (tenure == tenures_.end() || tenure->second.id != o.tenure) {
      TV_INFO("rollout push to {} ended after this instance's lease of its rollout did; not recorded", o.devId);
      continue;
    }
    // Sends lost with the broker are not the device's failure: it stays
    // pushing and is pushed again once the connection is back.
    if (!o.acknowledged && o.brokerAway) {
      TV_WARN("rollout push to {} ended while the broker connection was away; it is pushed again", o.devId);
      continue;
    }
    // An acknowledgement counts even if the connection has dropped since; only a missing one is
    // put down to the broker.
    const auto state = o.acknowledged ? DeviceState::Acknowledged : DeviceState::Failed;
    auto recorded = rollouts_.setOutcome(o.device.first, o.device.second, state, "", settings_.owner);
    if (recorded.error) {
      // It stays pushing, and is pushed again.
      TV_ERROR("rollout device {}: recording {} failed: {}", o.devId, stateName(state), recorded.error->text());
      continue;
    }
    if (recorded.value == Fenced::LeaseLost) {
      TV_INFO("rollout push to {} ended; not recorded: this instance no longer holds the rollout's lease", o.devId);
      leaseLost(o.device.first);
      continue;
    }
    if (recorded.value == Fenced::Unchanged) continue;  // it had its outcome: counted once
    if (o.acknowledged) {
      metrics_.rolloutDeviceAcknowledged();
    } else {
      metrics_.rolloutDeviceFailed();
      restoreAfterAbort(o);
    }
  }
  // A rollout no longer held is forgotten once its pushes have ended.
  std::erase_if(tenures_, [this](const auto& entry) {
    const auto id = entry.first;
    return !entry.second.held && std::ranges::none_of(inFlight_, [id](const DeviceKey& k) { return k.first == id; });
  });
}

void RolloutDriver::reportStates() {
  auto counts = rollouts_.countByState();
  if (counts.error) return;
  // Starts at zero, so a state that no rollout is in any more is reported as 0 and not left at its
  // old figure. When counting fails, the last figures stand.
  std::array<std::uint64_t, metrics::kRolloutStateNames.size()> byState{};
  for (const auto& [state, n] : counts.value) byState.at(static_cast<std::size_t>(state)) = n;
  metrics_.setRollouts(byState);
}

void RolloutDriver::drive(const Rollout& rollout) {
  const std::string key = rolloutKey(rollout.id);
  // The rollouts are driven one after another, so a later one may have waited long since the claim
  // at the start of the turn.
  if (!keepLease(rollout.id)) return;
  auto devices = rollouts_.batchDevices(rollout.id, rollout.currentBatch);
  if (devices.error) {
    logOnce(key, fmt::format("rollout {}: {}", rollout.name, devices.error->text()));
    return;
  }
  std::vector<BatchMember> members;
  members.reserve(devices.value.size());
  for (const auto& d : devices.value) {
    members.push_back({d.devId, d.state, inFlight_.contains({rollout.id, d.position})});
  }
  // Batches count from 0: of 3 batches, number 2 is the last, as 2 + 1 >= 3.
  const bool last = rollout.currentBatch + 1 >= rollout.batches;
  const auto plan = planBatch(rollout.state, rollout.rules, last, members);
  // However many devices a batch has and however long each takes, the
  // lease is renewed before it could lapse, and a lease lost ends the turn's
  // work on the rollout at once.
  for (const auto i : plan.push) {
    if (!keepLease(rollout.id) || !startPush(rollout, devices.value[i])) return;
  }
  if (plan.end == BatchEnd::Open) {
    clearError(key);
    return;
  }

  std::size_t failed = 0;
  // Counted from the members, because the plan's restore list is empty unless the batch stops with
  // restoring switched on.
  for (const auto& m : members) failed += m.state == DeviceState::Failed ? 1 : 0;
  if (plan.end == BatchEnd::Stop) {
    // Every failed device is restored before the rollout stops; one that
    // could not be is tried again on the next turn.
    bool restored = true;
    for (const auto i : plan.restore) {
      if (!keepLease(rollout.id)) return;
      // The call stands before the && so that one failed restore does not skip the devices after
      // it. If any failed, the batch is left open and the next turn goes through the list again.
      restored = restore(rollout, devices.value[i].position, devices.value[i].devId) && restored;
    }
    if (!restored) return;
  }
  if (!keepLease(rollout.id)) return;
  auto ended = rollouts_.endBatch(rollout, settings_.owner, plan.end);
  if (ended.error) {
    logOnce(key, fmt::format("rollout {}: {}", rollout.name, ended.error->text()));
    return;
  }
  clearError(key);
  // The lease or the state changed meanwhile: the next turn looks again.
  if (!ended.value) return;
  TV_INFO("rollout {} batch {} of {} ended: {} acknowledged, {} failed", rollout.name, rollout.currentBatch + 1,
          rollout.batches, members.size() - failed, failed);
  if (plan.end == BatchEnd::Stop) {
    TV_WARN("rollout {} stopped: more than {}% of batch {} failed", rollout.name, rollout.rules.maxFailures,
            rollout.currentBatch + 1);
  }
  if (plan.end == BatchEnd::Done) TV_INFO("rollout {} done", rollout.name);
}

// Returns false only when the lease is lost, which makes drive() leave the rollout. Trouble with a
// single device returns true, and the batch goes on with the next one.
bool RolloutDriver::startPush(const Rollout& rollout, const RolloutDevice& device) {
  const auto* kind = handlers::fileSyncs(model::columnStem(rollout.docName));
  if (kind == nullptr) {
    logOnce(rolloutKey(rollout.id), fmt::format("rollout {}: {} is not a policy file", rollout.name, rollout.docName));
    return true;
  }
  const DeviceKey key{rollout.id, device.position};
  auto row = documents_.GetDeviceByDevId(device.devId);
  if (row.error) return preparationFailed(rollout, device, row.error->text());
  // A missing row comes back as an empty record without an error. The device fails at once,
  // without the repeated attempts that a failed read gets.
  if (row.value.DevId.empty()) {
    TV_WARN("rollout {}: device {} has no row: failed", rollout.name, device.devId);
    auto recorded =
        rollouts_.setOutcome(rollout.id, device.position, DeviceState::Failed, "no row in devices", settings_.owner);
    if (recorded.error) {
      logOnce(deviceKey(rollout.id, device.position),
              fmt::format("rollout {}: {}: {}", rollout.name, device.devId, recorded.error->text()));
      return true;
    }
    if (recorded.value == Fenced::LeaseLost) {
      leaseLost(rollout.id);
      return false;
    }
    if (recorded.value == Fenced::Written) metrics_.rolloutDeviceFailed();
    return true;
  }
  // The push sends the text the write read back in its own transaction,
  // whose digest the device acknowledges (a JSON column may hold it
  // normalised), whatever is written after it.
  bool lost = false;
  std::optional<Error> failedToPrepare;
  // Works on this frame by reference, so it must run before startRolloutPush returns; the two
  // variables it sets are read right after that call. They tell a lost lease and a failed
  // preparation from the push's other errors.
  const auto prepare = [&]() -> Result<std::string> {
    auto prepared = rollouts_.preparePush(rollout, device, settings_.owner);
    if (prepared.error) {
      failedToPrepare = prepared.error;
      return {{}, std::move(prepared.error)};
    }
    if (prepared.value.fence == Fenced::LeaseLost) {
      lost = true;
      return {{}, Error("the rollout's lease is lost")};
    }
    return {std::move(prepared.value.text), std::nullopt};
  };
  // Taken before the push starts, because up() alone misses a connection that dropped and came
  // back: 4 here and 5 at the end marks the broker as having been away.
  const std::uint64_t connections = broker_.connections();
  // Outlives this frame, so it holds copies, among them the tenure number the push was started
  // under. Any step other than Acknowledged counts as not acknowledged.
  auto ended = [this, key, devId = device.devId, tenure = tenures_.at(rollout.id).id,
                connections](handlers::PushStep step) {
    Outcome o{key, devId, tenure, step == handlers::PushStep::Acknowledged,
              !broker_.up() || broker_.connections() != connections};
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(o));
    changed_.notify_all();
  };
  const handlers::RolloutTarget target{device.devId, row.value.Area, row.value.Role};
  auto started = handlers::startRolloutPush(ctx_, target, *kind, prepare, std::move(ended));
  // Checked before started.error, so that a lost lease is not logged as a failure of the push.
  if (lost) {
    leaseLost(rollout.id);
    return false;
  }
  if (failedToPrepare) return preparationFailed(rollout, device, failedToPrepare->text());
  if (started.error) {
    // The push lock's: not the device's doing.
    logOnce(deviceKey(rollout.id, device.position),
            fmt::format("rollout {}: {}: {}", rollout.name, device.devId, started.error->text()));
    return true;
  }
  // Not started: a push of that file runs to the device; tried again next turn.
  if (started.value) {
    // Safe to insert after the start even if the push has already ended: its callback only queues
    // the outcome, and this same thread takes it off in a later turn.
    inFlight_.insert(key);
    preparationFailures_.erase(key);
    clearError(deviceKey(rollout.id, device.position));
  }
  return true;
}

// Counts failures in a row for one device, in memory only: a push that starts, or a new tenure,
// begins again from zero.
bool RolloutDriver::preparationFailed(const Rollout& rollout, const RolloutDevice& device, const std::string& why) {
  const DeviceKey key{rollout.id, device.position};
  const std::string errorKey = deviceKey(rollout.id, device.position);
  logOnce(errorKey, fmt::format("rollout {}: {}: {}", rollout.name, device.devId, why));
  const int failures = ++preparationFailures_[key];
  // With 3 attempts, the first two failures leave the device as it is for the next turn, and the
  // third records it as failed. If that recording fails, the count stays, so the next failure
  // tries to record it again.
  if (failures < settings_.preparationAttempts) return true;
  const std::string note = fmt::format("preparing its push failed {} times: {}", failures, why);
  auto recorded = rollouts_.setOutcome(rollout.id, device.position, DeviceState::Failed, note, settings_.owner);
  if (recorded.error) {
    logOnce(errorKey,
            fmt::format("rollout {}: {}: recording failed: {}", rollout.name, device.devId, recorded.error->text()));
    return true;
  }
  if (recorded.value == Fenced::LeaseLost) {
    leaseLost(rollout.id);
    return false;
  }
  preparationFailures_.erase(key);
  clearError(errorKey);
  if (recorded.value == Fenced::Written) {
    metrics_.rolloutDeviceFailed();
    TV_WARN("rollout {}: device {} failed: {}", rollout.name, device.devId, note);
  }
  return true;
}

// True means nothing is left to do for this device, so a document kept because it changed since
// does not hold up the rollout's stop. False means an error or a lost lease.
bool RolloutDriver::restore(const Rollout& rollout, std::uint32_t position, const std::string& devId) {
  const std::string errorKey = deviceKey(rollout.id, position);
  auto done = rollouts_.restore(rollout, position, devId, settings_.owner);
  if (done.error) {
    logOnce(errorKey, fmt::format("rollout {}: restoring {}: {}", rollout.name, devId, done.error->text()));
    return false;
  }
  clearError(errorKey);
  switch (done.value) {
    case Restored::Written: TV_INFO("rollout {}: restored {} of {}", rollout.name, rollout.docName, devId); break;
    case Restored::Kept:
      TV_WARN("rollout {}: {} of {} changed after the rollout wrote it; kept, not restored", rollout.name,
              rollout.docName, devId);
      break;
    case Restored::Nothing: break;
    case Restored::LeaseLost: leaseLost(rollout.id); return false;
  }
  return true;
}

void RolloutDriver::restoreAfterAbort(const Outcome& failed) {
  auto rollout = rollouts_.rollout(failed.device.first);
  if (rollout.error) {
    logOnce(deviceKey(failed.device.first, failed.device.second),
            fmt::format("rollout device {}: {}", failed.devId, rollout.error->text()));
    return;
  }
  const auto& r = rollout.value;
  // The rollout is read afresh, as it may have been aborted while the push ran. In other states a
  // failed device waits for the end of its batch, where the threshold decides whether it is
  // restored.
  if (r.state != RolloutState::Aborted || !r.rules.restoreFailed) return;
  restore(r, failed.device.second, failed.devId);
}

}  // namespace tarnvale::rollout
