/*
 * In-memory store, publisher and alert recorder that the handler tests run against. Store
 * operations first pass through called(), which logs the call and returns any injected failure,
 * and then work on plain maps the tests can fill and inspect directly. Documents and their digests
 * are kept in step on every write. The publisher and the alert recorder guard their lists with a
 * mutex, and awaitOn and eventually let a test wait for work done on other threads, up to a fixed
 * time limit.
 */
#include "fakes.h"

#include <fmt/format.h>

#include <thread>

#include "model/documents.h"
#include "store/digest.h"

namespace tarnvale::handlers::testing {
namespace {

// Far beyond any healthy wait: only a broken handler or push gets here.
constexpr auto kPatience = std::chrono::seconds(20);

}  // namespace

// Every known document name gets a text and a digest, empty text if none is given; names the model
// does not know are dropped. An existing row is replaced. The returned reference points into
// devices, so changes through it reach the store.
StoredDevice& FakeStore::addDevice(const std::string& devId, const std::string& applyFrom,
                                   const std::map<std::string, std::string>& documents) {
  StoredDevice row{applyFrom, {}, {}};
  for (const auto name : model::kDocumentNames) {
    const auto given = documents.find(std::string(name));
    const std::string text = given == documents.end() ? std::string() : given->second;
    row.documents[std::string(name)] = text;
    row.digests[std::string(name)] = store::md5Hex(text);
  }
  return devices.insert_or_assign(devId, std::move(row)).first->second;
}

Result<std::vector<Result<model::Device>>> FakeStore::GetApplyFromAndSaveUuidsByDevIds(
    std::span<const store::BootRequest> boots) {
  std::string ids;  // the call's "device id": every boot's, in order
  for (const auto& b : boots) ids += (ids.empty() ? "" : ",") + b.devId;
  // The batch is recorded as one call, with ids joined like "A7,B2", and an injected failure fails
  // all of it.
  if (auto err = called(Op::SaveBoots, ids)) return {{}, err};
  return DB::GetApplyFromAndSaveUuidsByDevIds(boots);
}

MaybeError FakeStore::called(Op op, const std::string& devId) {
  // Recorded before the failure lookup, so failed calls show up in calls too. The failure is not
  // used up: it applies to every later call of that operation.
  calls.push_back({op, devId});
  const auto failure = failures_.find(op);
  if (failure == failures_.end()) return std::nullopt;
  return failure->second;
}

Result<model::Device> FakeStore::GetApplyFromByDevId(const std::string& devId) {
  if (auto err = called(Op::GetApplyFrom, devId)) return {{}, err};
  const auto row = devices.find(devId);
  // An unknown device is an empty record without an error, unlike GetUuidByDevId, which returns
  // not found.
  if (row == devices.end()) return {};
  model::Device device;
  device.DevId = devId;
  device.ApplyFrom = row->second.applyFrom;
  return {device, std::nullopt};
}

Result<model::Device> FakeStore::GetDeviceByDevId(const std::string& devId) {
  if (auto err = called(Op::GetDevice, devId)) return {{}, err};
  const auto row = devices.find(devId);
  if (row == devices.end()) return {};
  model::Device device;
  device.DevId = devId;
  device.ApplyFrom = row->second.applyFrom;
  device.Area = row->second.area;
  device.Role = row->second.role;
  device.Configs = row->second.documents;
  device.ConfigMd5s = row->second.digests;
  return {device, std::nullopt};
}

Result<std::string> FakeStore::GetUuidByDevId(const std::string& devId) {
  if (auto err = called(Op::GetUuid, devId)) return {{}, err};
  const auto row = bootUuids.find(devId);
  if (row == bootUuids.end()) return {{}, Error::NotFound()};
  return {row->second, std::nullopt};
}

MaybeError FakeStore::SaveUuidByDevId(std::span<const std::uint8_t> uuid, const std::string& devId) {
  if (auto err = called(Op::SaveUuid, devId)) return err;
  std::string digits;
  // Two lower-case digits per byte and no hyphens; without the padding a byte such as 0x0a would
  // lose its leading zero.
  for (const auto byte : uuid) digits += fmt::format("{:02x}", byte);
  bootUuids[devId] = digits;
  return std::nullopt;
}

MaybeError FakeStore::UpdateConfigsByDevID(const std::string& devId,
                                           const std::map<std::string, nlohmann::json>& configs) {
  // Recorded ahead of the failure check and the row lookup, so tests can see what was handed over
  // even when the write fails.
  updates.push_back(configs);
  if (auto err = called(Op::UpdateConfigs, devId)) return err;
  const auto row = devices.find(devId);
  if (row == devices.end()) return Error::NotFound();
  // Names whose stem is a document column only; null clears; any non-string is kept as its
  // compact JSON text. Then every digest follows its document.
  for (const auto& [name, content] : configs) {
    const auto index = model::documentIndex(name);
    // Unknown names are skipped without an error, and the rest of the map is still written.
    if (!index) continue;
    row->second.documents[std::string(model::kDocumentNames[*index])] = content.is_string() ? content.get<std::string>()
                                                                        : content.is_null() ? ""
                                                                                            : content.dump();
  }
  for (const auto& [name, text] : row->second.documents) row->second.digests[name] = store::md5Hex(text);
  return std::nullopt;
}

void PrintTo(const FakeStore::Call& call, std::ostream* os) {
  // Indexed by the numeric value of Op, so the names must stay in the enumerators' order.
  static constexpr const char* kNames[] = {"GetApplyFromByDevId",  "GetDeviceByDevId",
                                           "GetUuidByDevId",       "SaveUuidByDevId",
                                           "UpdateConfigsByDevID", "GetApplyFromAndSaveUuidsByDevIds"};
  *os << kNames[static_cast<int>(call.op)] << "(\"" << call.devId << "\")";
}

void RecordingPublisher::setConnected(bool connected) {
  std::lock_guard lock(mu_);
  connected_ = connected;
}

bool RecordingPublisher::hasConnected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

// Records and returns true whatever setConnected was given; the connection flag only affects
// hasConnected.
bool RecordingPublisher::publish(const std::string& topic, int qos, bool retained, const std::string& bytes) {
  std::lock_guard lock(mu_);
  published_.push_back({topic, qos, retained, bytes});
  changed_.notify_all();
  return true;
}

std::vector<Publication> RecordingPublisher::published() const {
  std::lock_guard lock(mu_);
  return published_;
}

std::vector<Publication> RecordingPublisher::publishedOn(const std::string& topic) const {
  std::vector<Publication> on;
  // published() returns a copy, so moving entries out of it leaves the recorded list intact.
  for (auto& p : published()) {
    if (p.topic == topic) on.push_back(std::move(p));
  }
  return on;
}

bool RecordingPublisher::awaitOn(const std::string& topic, std::size_t n) const {
  std::unique_lock lock(mu_);
  // The predicate runs with the lock held and counts from the start of the list, so messages
  // published before the wait count too. The result is false if fewer than n arrive in time.
  return changed_.wait_for(lock, kPatience, [&] {
    std::size_t seen = 0;
    for (const auto& p : published_) seen += p.topic == topic ? 1 : 0;
    return seen >= n;
  });
}

std::vector<RaisedAlert> RecordingAlerts::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void RecordingAlerts::post(mail::Alert alert, mail::Origin origin) {
  std::lock_guard lock(mu_);
  // The origin's file and function are copied into strings, so the record does not depend on the
  // caller's storage.
  raised_.push_back({std::move(alert), std::string(origin.file), std::string(origin.function)});
}

// The condition is tried before the clock is checked, so one that already holds returns at once.
// It runs on the calling thread about every millisecond and must be able to read its data while
// other threads work.
bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarnvale::handlers::testing
