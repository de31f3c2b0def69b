#pragma once
// Registering devices: the rows of `devices` that operators and tools create
// and remove (the service itself only reads them and writes documents).
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "db/pool.h"
#include "model/boot_msg.h"
#include "model/device.h"
#include "store/history_record.h"

namespace tarnvale::tools {

struct NewDevice {
  std::string devId;
  std::string applyFrom;  // "cloud" or "local"
  std::string area;
  std::string role;  // s_role: "device" or "aggserv"
};

// One line of the device list.
struct DeviceSummary {
  std::string devId;
  std::string applyFrom;
  std::string area;
  std::string role;
  std::string lastBoot;  // "YYYY-MM-DD HH:MM:SS.mmm" or empty when never booted
};

// A device with its documents and its latest boot, when there is one.
struct DeviceDetails {
  model::Device device;  // views built
  bool booted = false;
  model::BootMsg boot;
};

class DeviceRegistry {
 public:
  // `pool` must outlive the registry. `history` says whether document writes
  // are recorded in `config_history`, as the service records its own.
  explicit DeviceRegistry(db::Pool& pool, store::HistoryRecording history = {})
      : pool_(pool), history_(std::move(history)) {}

  // Fails with "device ID already exists" when a row has that device id.
  MaybeError add(const NewDevice& device);
  // Every registered device, by device id; with `area`, those of that area
  // (compared as rollout start --area compares it).
  Result<std::vector<DeviceSummary>> list(const std::optional<std::string>& area = std::nullopt);
  // Fails with "unknown device ID" when no row has that device id.
  Result<DeviceDetails> show(const std::string& devId);
  // Removes the device's rows and its boot rows; "unknown device ID" when
  // there is none.
  MaybeError remove(const std::string& devId);
  // Stores documents (name -> content) of an existing device the way the
  // service stores a report: documents, all seven digests and, with history
  // on, a history row per changed document in one transaction.
  MaybeError storeDocuments(const std::string& devId, const std::map<std::string, nlohmann::json>& documents);

  // The pool the registry works on (schema installation uses it too).
  db::Pool& pool() { return pool_; }

  // Makes `ids` the simulator's fleet: removes every device and boot row of
  // those ids, then registers `registered` (a subset of them), in batches.
  MaybeError replaceFleet(const std::vector<std::string>& ids, const std::vector<NewDevice>& registered);

 private:
  db::Pool& pool_;
  store::HistoryRecording history_;
};

// "apply_from" values a device may be registered with.
bool validApplyFrom(const std::string& value);

}  // namespace tarnvale::tools
