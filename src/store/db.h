#pragma once
// The store interface every handler uses.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "model/device.h"
#include "model/documents.h"

namespace tarnvale::store {

// One boot of several handled together.
struct BootRequest {
  std::span<const std::uint8_t> uuid;
  const std::string& devId;
};

class DB {
 public:
  virtual ~DB() = default;

  // The first device row for devId with only `dev_id` and `apply_from` read;
  // an empty record (empty DevId) when there is none.
  virtual Result<model::Device> GetApplyFromByDevId(const std::string& devId) = 0;
  // The first device row for devId with its views; an empty record when
  // there is none.
  virtual Result<model::Device> GetDeviceByDevId(const std::string& devId) = 0;
  // The stored boot UUID text; Error::NotFound() when the device has no boot row.
  virtual Result<std::string> GetUuidByDevId(const std::string& devId) = 0;
  // Stores the 16-byte UUID as 32 lowercase hex digits, inserting the boot
  // row when there is none.
  virtual MaybeError SaveUuidByDevId(std::span<const std::uint8_t> uuid, const std::string& devId) = 0;
  // A boot: GetApplyFromByDevId, then, when the device is registered,
  // SaveUuidByDevId. Stores may do both in fewer round trips.
  virtual Result<model::Device> GetApplyFromAndSaveUuidByDevId(std::span<const std::uint8_t> uuid,
                                                               const std::string& devId) {
    auto device = GetApplyFromByDevId(devId);
    if (device.error || device.value.DevId.empty()) return device;
    if (auto err = SaveUuidByDevId(uuid, devId)) return {{}, std::move(err)};
    return device;
  }
  // Several boots, each as GetApplyFromAndSaveUuidByDevId does it, in their
  // order: what each boot alone would return. An error is the whole call's:
  // some of the boots may have been written, and each must be done again
  // alone to know its outcome.
  virtual Result<std::vector<Result<model::Device>>> GetApplyFromAndSaveUuidsByDevIds(
      std::span<const BootRequest> boots) {
    std::vector<Result<model::Device>> each;
    each.reserve(boots.size());
    for (const auto& boot : boots) each.push_back(GetApplyFromAndSaveUuidByDevId(boot.uuid, boot.devId));
    return {std::move(each), std::nullopt};
  }
  // Writes the named documents and recomputes all seven digests from what
  // the database then holds; Error::NotFound() when there is no device row.
  virtual MaybeError UpdateConfigsByDevID(const std::string& devId,
                                          const std::map<std::string, nlohmann::json>& configs) = 0;
  // A device's configuration report: UpdateConfigsByDevID, except for the
  // documents `held` names (by document name) once the device's row is
  // locked, which keep what the store holds. The names of those left out.
  virtual Result<std::vector<std::string>> UpdateReportedConfigsByDevID(
      const std::string& devId, std::map<std::string, nlohmann::json> configs,
      const std::function<bool(std::string_view documentName)>& held) {
    std::vector<std::string> left;
    std::erase_if(configs, [&](const auto& entry) {
      const auto index = model::documentIndex(entry.first);
      if (!index || !held(model::kDocumentNames[*index])) return false;
      if (std::find(left.begin(), left.end(), model::kDocumentNames[*index]) == left.end()) {
        left.emplace_back(model::kDocumentNames[*index]);
      }
      return true;
    });
    if (auto err = UpdateConfigsByDevID(devId, configs)) return {{}, std::move(err)};
    return {std::move(left), std::nullopt};
  }
};

}  // namespace tarnvale::store
