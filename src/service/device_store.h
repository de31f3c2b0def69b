#pragma once
// The store on MySQL. Each table has a reader/writer lock of its own, so
// that inside the service a configuration write is never seen half done and
// two boot registrations of one device never race.
#include <shared_mutex>

#include "db/pool.h"
#include "service/db.h"

namespace tarnvale::service {

class DeviceStore final : public DB {
 public:
  // Uses the process-wide pool, looked up at call time.
  DeviceStore() = default;
  // Uses `pool`, which must outlive the store (tests, tools).
  explicit DeviceStore(db::Pool& pool) : pool_(&pool) {}
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  Result<model::Device> GetApplyFromByDevId(const std::string& devId) override;
  Result<model::Device> GetDeviceByDevId(const std::string& devId) override;
  Result<std::string> GetUuidByDevId(const std::string& devId) override;
  MaybeError SaveUuidByDevId(std::span<const std::uint8_t> uuid, const std::string& devId) override;
  MaybeError UpdateConfigsByDevID(const std::string& devId,
                                  const std::map<std::string, nlohmann::json>& configs) override;

 private:
  db::Pool& pool() const;
  Result<model::Device> readDevice(const char* sql, const std::string& devId);

  db::Pool* pool_ = nullptr;       // nullptr: the process-wide pool
  std::shared_mutex deviceMutex;   // every statement on devices
  std::shared_mutex bootMsgMutex;  // every statement on boot_msgs
};

}  // namespace tarnvale::service
