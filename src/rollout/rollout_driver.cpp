#include "rollout/rollout_driver.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <random>

#include "handlers/file_sync.h"
#include "handlers/rollout_push.h"
#include "logging/logger.h"
#include "model/documents.h"

namespace tarnvale::rollout {

std::string instanceOwner() {
  std::array<char, HOST_NAME_MAX + 1> host{};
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

RolloutDriver::~RolloutDriver() { stop(); }

void RolloutDriver::start() {
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

void RolloutDriver::requestStop() {
  if (thread_.joinable()) thread_.request_stop();
}

void RolloutDriver::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  if (auto err = rollouts_.release(settings_.owner)) TV_WARN("rollouts: letting the leases go failed: {}", err->text());
}

void RolloutDriver::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    turn();
    std::unique_lock lock(mu_);
    clock_.waitUntil(lock, changed_, stop, clock_.now() + settings_.tick, [this] { return !outcomes_.empty(); });
  }
}

void RolloutDriver::turn() {
  recordOutcomes();
  reportStates();
  if (!broker_.up()) return;
  auto held = rollouts_.claim(settings_.owner, settings_.leaseSeconds);
  if (held.error) {
    logOnce(fmt::format("rollouts: {}", held.error->text()));
    return;
  }
  lastError_.clear();
  for (const auto& rollout : held.value) drive(rollout);
}

void RolloutDriver::logOnce(const std::string& line) {
  if (line == lastError_) return;
  lastError_ = line;
  TV_ERROR("{}", line);
}

void RolloutDriver::recordOutcomes() {
  std::vector<Outcome> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(outcomes_);
  }
  for (const auto& o : ended) {
    inFlight_.erase(o.device);
    // Sends lost with the broker are not the device's failure: it stays
    // pushing and is pushed again once the connection is back.
    if (!o.acknowledged && o.brokerAway) {
      TV_WARN("rollout push to {} ended while the broker connection was away; it is pushed again", o.devId);
      continue;
    }
    const auto state = o.acknowledged ? DeviceState::Acknowledged : DeviceState::Failed;
    if (auto err = rollouts_.setOutcome(o.device.first, o.device.second, state)) {
      // It stays pushing, and is pushed again.
      TV_ERROR("rollout device {}: recording {} failed: {}", o.devId, stateName(state), err->text());
      continue;
    }
    if (o.acknowledged) {
      metrics_.rolloutDeviceAcknowledged();
    } else {
      metrics_.rolloutDeviceFailed();
    }
  }
}

void RolloutDriver::reportStates() {
  auto counts = rollouts_.countByState();
  if (counts.error) return;
  std::array<std::uint64_t, metrics::kRolloutStateNames.size()> byState{};
  for (const auto& [state, n] : counts.value) byState.at(static_cast<std::size_t>(state)) = n;
  metrics_.setRollouts(byState);
}

void RolloutDriver::drive(const Rollout& rollout) {
  auto devices = rollouts_.batchDevices(rollout.id, rollout.currentBatch);
  if (devices.error) {
    logOnce(fmt::format("rollout {}: {}", rollout.name, devices.error->text()));
    return;
  }
  std::vector<BatchMember> members;
  members.reserve(devices.value.size());
  for (const auto& d : devices.value) {
    members.push_back({d.devId, d.state, inFlight_.contains({rollout.id, d.position})});
  }
  const bool last = rollout.currentBatch + 1 >= rollout.batches;
  const auto plan = planBatch(rollout.state, rollout.rules, last, members);
  for (const auto i : plan.push) startPush(rollout, devices.value[i]);
  if (plan.end == BatchEnd::Open) return;

  std::size_t failed = 0;
  for (const auto& m : members) failed += m.state == DeviceState::Failed ? 1 : 0;
  if (plan.end == BatchEnd::Stop) {
    // Every failed device is restored before the rollout stops; one that
    // could not be is tried again on the next turn.
    bool restored = true;
    for (const auto i : plan.restore) restored = restore(rollout, devices.value[i]) && restored;
    if (!restored) return;
  }
  if (auto err = rollouts_.endBatch(rollout, settings_.owner, plan.end)) {
    logOnce(fmt::format("rollout {}: {}", rollout.name, err->text()));
    return;
  }
  TV_INFO("rollout {} batch {} of {} ended: {} acknowledged, {} failed", rollout.name, rollout.currentBatch + 1,
          rollout.batches, members.size() - failed, failed);
  if (plan.end == BatchEnd::Stop) {
    TV_WARN("rollout {} stopped: more than {}% of batch {} failed", rollout.name, rollout.rules.maxFailures,
            rollout.currentBatch + 1);
  }
  if (plan.end == BatchEnd::Done) TV_INFO("rollout {} done", rollout.name);
}

void RolloutDriver::startPush(const Rollout& rollout, const RolloutDevice& device) {
  const auto* kind = handlers::fileSyncs(model::columnStem(rollout.docName));
  if (kind == nullptr) {
    logOnce(fmt::format("rollout {}: {} is not a policy file", rollout.name, rollout.docName));
    return;
  }
  auto row = documents_.GetDeviceByDevId(device.devId);
  if (row.error) {
    logOnce(fmt::format("rollout {}: {}", rollout.name, row.error->text()));
    return;
  }
  const DeviceKey key{rollout.id, device.position};
  if (row.value.DevId.empty()) {
    TV_WARN("rollout {}: device {} has no row: failed", rollout.name, device.devId);
    if (auto err = rollouts_.setOutcome(rollout.id, device.position, DeviceState::Failed)) {
      logOnce(fmt::format("rollout {}: {}", rollout.name, err->text()));
      return;
    }
    metrics_.rolloutDeviceFailed();
    return;
  }
  // The text pushed is the one the database holds, whose digest the device
  // acknowledges (a JSON column may hold it normalised).
  const auto prepare = [&]() -> Result<std::string> {
    if (auto err = rollouts_.beginPush(rollout.id, device, rollout.docName)) return {{}, std::move(err)};
    if (auto err =
            documents_.UpdateConfigsByDevID(device.devId, {{rollout.docName, nlohmann::json(rollout.document)}})) {
      return {{}, std::move(err)};
    }
    auto stored = documents_.GetDeviceByDevId(device.devId);
    if (stored.error) return {{}, std::move(stored.error)};
    const auto text = stored.value.Configs.find(rollout.docName);
    return {text == stored.value.Configs.end() ? std::string() : text->second, std::nullopt};
  };
  const std::uint64_t connections = broker_.connections();
  auto ended = [this, key, devId = device.devId, connections](handlers::PushStep step) {
    Outcome o{key, devId, step == handlers::PushStep::Acknowledged,
              !broker_.up() || broker_.connections() != connections};
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(o));
    changed_.notify_all();
  };
  const handlers::RolloutTarget target{device.devId, row.value.Area, row.value.Role};
  auto started = handlers::startRolloutPush(ctx_, target, *kind, prepare, std::move(ended));
  if (started.error) {
    logOnce(fmt::format("rollout {}: {}: {}", rollout.name, device.devId, started.error->text()));
    return;
  }
  // Not started: a push of that file runs to the device; tried again next turn.
  if (started.value) inFlight_.insert(key);
}

bool RolloutDriver::restore(const Rollout& rollout, const RolloutDevice& device) {
  auto previous = rollouts_.previous(rollout.id, device.position);
  if (previous.error) {
    logOnce(fmt::format("rollout {}: restoring {}: {}", rollout.name, device.devId, previous.error->text()));
    return false;
  }
  const auto& doc = previous.value.document;
  const nlohmann::json content = doc ? nlohmann::json(*doc) : nlohmann::json(nullptr);
  auto err = documents_.UpdateConfigsByDevID(device.devId, {{rollout.docName, content}});
  // A device whose row went away has nothing to restore.
  if (err && !err->isNotFound()) {
    logOnce(fmt::format("rollout {}: restoring {}: {}", rollout.name, device.devId, err->text()));
    return false;
  }
  TV_INFO("rollout {}: restored {} of {}", rollout.name, rollout.docName, device.devId);
  return true;
}

}  // namespace tarnvale::rollout
