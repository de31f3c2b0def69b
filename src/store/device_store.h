#pragma once
// The store on MySQL. What must not be seen half done is done in one
// transaction (documents and their digests), and what must not race across
// writers, in this process or another, is serialised by the database (the
// one boot row of a device).

#include "common/clock.h"
#include "db/pool.h"
#include "store/db.h"
#include "store/history_record.h"

namespace tarnvale::store {

class DeviceStore final : public DB {
 public:
  // Uses `pool`, which must outlive the store. With `history` enabled, each
  // configuration write also records the documents it changed in
  // `config_history`, in the same transaction. Rows are stamped with
  // `clock`'s wall time.
  DeviceStore(db::Pool& pool, HistoryRecording history, const Clock& clock)
      : pool_(pool), history_(std::move(history)), clock_(clock) {}
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  Result<model::Device> GetApplyFromByDevId(const std::string& devId) override;
  Result<model::Device> GetDeviceByDevId(const std::string& devId) override;
  Result<std::string> GetUuidByDevId(const std::string& devId) override;
  MaybeError SaveUuidByDevId(std::span<const std::uint8_t> uuid, const std::string& devId) override;
  // One round trip for a registered device that has its boot row.
  Result<model::Device> GetApplyFromAndSaveUuidByDevId(std::span<const std::uint8_t> uuid,
                                                       const std::string& devId) override;
  // Several boots in one transaction and one round trip.
  Result<std::vector<Result<model::Device>>> GetApplyFromAndSaveUuidsByDevIds(
      std::span<const BootRequest> boots) override;
  MaybeError UpdateConfigsByDevID(const std::string& devId,
                                  const std::map<std::string, nlohmann::json>& configs) override;
  Result<std::vector<std::string>> UpdateReportedConfigsByDevID(
      const std::string& devId, std::map<std::string, nlohmann::json> configs,
      const std::function<bool(std::string_view documentName)>& held) override;

 private:
  Result<model::Device> readDevice(const std::string& sql, const std::string& devId);

  db::Pool& pool_;
  const HistoryRecording history_;
  const Clock& clock_;
};

}  // namespace tarnvale::store
