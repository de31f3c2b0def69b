#include "service/device_store.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <vector>

#include "common/hex.h"
#include "db/datetime.h"
#include "db/transaction.h"
#include "model/boot_msg.h"
#include "model/documents.h"
#include "service/config_columns.h"
#include "service/digest.h"

namespace tarnvale::service {

namespace {

constexpr const char* kSelectDevice = "SELECT * FROM devices WHERE dev_id = ? ORDER BY id LIMIT 1";
constexpr const char* kSelectApplyFrom = "SELECT dev_id, apply_from FROM devices WHERE dev_id = ? ORDER BY id LIMIT 1";
// Inside the configuration write: the latest committed row, locked until commit.
constexpr const char* kSelectDeviceForUpdate = "SELECT * FROM devices WHERE dev_id = ? ORDER BY id LIMIT 1 FOR UPDATE";
constexpr const char* kSelectBootMsg = "SELECT * FROM boot_msgs WHERE dev_id = ? ORDER BY dev_id LIMIT 1";
constexpr const char* kInsertBootMsg = "INSERT INTO boot_msgs (dev_id, uuid, updated_at) VALUES (?, ?, ?)";
constexpr const char* kUpdateBootMsg = "UPDATE boot_msgs SET uuid = ?, updated_at = ? WHERE dev_id = ?";

constexpr std::size_t kUuidBytes = 16;

// Reads the first row of `sql` into a Device and runs its read hook.
Result<model::Device> scanDevice(db::Connection& conn, const char* sql, const std::string& devId) {
  const std::array<db::Param, 1> params{devId};
  auto row = conn.firstRow(sql, params);
  if (row.error) return {{}, std::move(row.error)};
  model::Device device;
  if (auto err = device.Scan(row.value)) return {{}, std::move(err)};
  if (auto err = device.AfterFind()) return {{}, std::move(err)};
  return {std::move(device), std::nullopt};
}

}  // namespace

db::Pool& DeviceStore::pool() const { return pool_ != nullptr ? *pool_ : db::pool(); }

Result<model::Device> DeviceStore::readDevice(const char* sql, const std::string& devId) {
  std::shared_lock lock(deviceMutex);
  model::Device device;
  auto err = pool().run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    auto read = scanDevice(conn, sql, devId);
    if (read.error) return read.error;
    device = std::move(read.value);
    return std::nullopt;
  });
  // An unregistered device reads as the empty record.
  if (err && err->isNotFound()) return {model::Device{}, std::nullopt};
  if (err) return {model::Device{}, std::move(err)};
  return {std::move(device), std::nullopt};
}

Result<model::Device> DeviceStore::GetDeviceByDevId(const std::string& devId) {
  return readDevice(kSelectDevice, devId);
}

Result<model::Device> DeviceStore::GetApplyFromByDevId(const std::string& devId) {
  return readDevice(kSelectApplyFrom, devId);
}

MaybeError DeviceStore::UpdateConfigsByDevID(const std::string& devId,
                                             const std::map<std::string, nlohmann::json>& configs) {
  auto writes = documentWrites(configs);
  if (writes.error) return writes.error;

  std::unique_lock lock(deviceMutex);
  // Documents and digests change together or not at all: the document
  // update, the re-read and the digest update share one transaction.
  return pool().run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    db::Transaction tx(conn);
    if (auto err = tx.begin()) return err;

    if (!writes.value.empty()) {
      std::vector<db::Param> params;
      params.reserve(writes.value.size() + 1);
      for (const auto& entry : writes.value) params.push_back(entry.second);
      params.emplace_back(devId);
      if (auto err = conn.execute(updateDocumentsSql(writes.value), params).error) return err;
    }

    auto stored = scanDevice(conn, kSelectDeviceForUpdate, devId);
    if (stored.error) return stored.error;

    std::vector<db::Param> digests;
    digests.reserve(model::kDocumentNames.size() + 1);
    for (const auto name : model::kDocumentNames) {
      digests.emplace_back(md5Hex(stored.value.Configs.at(std::string(name))));
    }
    digests.emplace_back(devId);
    if (auto err = conn.execute(updateDigestsSql(), digests).error) return err;

    return tx.commit();
  });
}

MaybeError DeviceStore::SaveUuidByDevId(std::span<const std::uint8_t> uuid, const std::string& devId) {
  if (uuid.size() != kUuidBytes) return Error(fmt::format("a UUID has {} bytes, not {}", kUuidBytes, uuid.size()));
  const std::string digits = lowerHex(uuid);

  std::unique_lock lock(bootMsgMutex);
  return pool().run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 1> key{devId};
    auto row = conn.firstRow(kSelectBootMsg, key);
    if (row.error && row.error->isNotFound()) {
      model::BootMsg msg{devId, digits, {}};
      msg.BeforeCreate();
      const std::array<db::Param, 3> params{msg.DevId, msg.Uuid, db::formatLocalDateTime(msg.UpdatedAt)};
      return conn.execute(kInsertBootMsg, params).error;
    }
    if (row.error) return row.error;

    model::BootMsg found;
    if (auto err = found.Scan(row.value)) return err;
    found.Uuid = digits;
    found.BeforeUpdate();
    const std::array<db::Param, 3> params{found.Uuid, db::formatLocalDateTime(found.UpdatedAt), found.DevId};
    return conn.execute(kUpdateBootMsg, params).error;
  });
}

Result<std::string> DeviceStore::GetUuidByDevId(const std::string& devId) {
  std::shared_lock lock(bootMsgMutex);
  std::string uuid;
  auto err = pool().run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 1> key{devId};
    auto row = conn.firstRow(kSelectBootMsg, key);
    if (row.error) return row.error;
    model::BootMsg msg;
    if (auto scanErr = msg.Scan(row.value)) return scanErr;
    uuid = std::move(msg.Uuid);
    return std::nullopt;
  });
  if (err) return {std::string(), std::move(err)};
  return {std::move(uuid), std::nullopt};
}

}  // namespace tarnvale::service
