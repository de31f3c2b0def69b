#include "service/device_store.h"

#include <fmt/format.h>

#include <array>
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
constexpr const char* kUpdateBootMsg = "UPDATE boot_msgs SET uuid = ?, updated_at = ? WHERE dev_id = ?";
// A boot in one round trip: the boot row is updated only when the device is
// registered (its first row has a device id that is not empty), and the
// device is read after it. Values are quoted by the library; diagnostics
// show kBootShown instead.
constexpr const char* kBootBatch =
    "UPDATE boot_msgs SET uuid = {0}, updated_at = {1} WHERE dev_id = {2} "
    "AND (SELECT CHAR_LENGTH(dev_id) FROM devices WHERE dev_id = {2} ORDER BY id LIMIT 1) > 0; "
    "SELECT dev_id, apply_from FROM devices WHERE dev_id = {2} ORDER BY id LIMIT 1";
constexpr const char* kBootShown =
    "UPDATE boot_msgs SET uuid = ?, updated_at = ? WHERE dev_id = ? AND (SELECT CHAR_LENGTH(dev_id) FROM devices "
    "WHERE dev_id = ? ORDER BY id LIMIT 1) > 0; SELECT dev_id, apply_from FROM devices WHERE dev_id = ? ORDER BY id "
    "LIMIT 1";

// A device's first boot row, in one round trip: inserted under a named lock
// of that device, so that two writers (threads or instances) never both
// insert one. The check for a row is a plain read: a locking one (INSERT
// ... SELECT from the table) would take gap locks, and two first boots of
// neighbouring ids would deadlock. The last statement tells whether the lock
// was held and what row was there. The name holds the id's digest: lock
// names are short, device ids may be long.
constexpr const char* kFirstBootBatch =
    "SELECT GET_LOCK(CONCAT('tarnvale.boot.', MD5({2})), 10) INTO @tarnvale_boot_locked; "
    "SELECT COUNT(*), MAX(uuid) INTO @tarnvale_boot_rows, @tarnvale_boot_uuid FROM boot_msgs WHERE dev_id = {2}; "
    "INSERT INTO boot_msgs (dev_id, uuid, updated_at) SELECT {2}, {0}, {1} FROM DUAL "
    "WHERE @tarnvale_boot_locked = 1 AND @tarnvale_boot_rows = 0; "
    "SELECT @tarnvale_boot_locked, @tarnvale_boot_rows, @tarnvale_boot_uuid, "
    "RELEASE_LOCK(CONCAT('tarnvale.boot.', MD5({2})))";
constexpr const char* kFirstBootShown =
    "SELECT GET_LOCK(CONCAT('tarnvale.boot.', MD5(?)), 10) INTO @tarnvale_boot_locked; SELECT COUNT(*), MAX(uuid) "
    "INTO @tarnvale_boot_rows, @tarnvale_boot_uuid FROM boot_msgs WHERE dev_id = ?; INSERT INTO boot_msgs (dev_id, "
    "uuid, updated_at) SELECT ?, ?, ? FROM DUAL WHERE @tarnvale_boot_locked = 1 AND @tarnvale_boot_rows = 0; SELECT "
    "@tarnvale_boot_locked, @tarnvale_boot_rows, @tarnvale_boot_uuid, RELEASE_LOCK(CONCAT('tarnvale.boot.', MD5(?)))";
constexpr const char* kUnlockBootRow = "SELECT RELEASE_LOCK(CONCAT('tarnvale.boot.', MD5(?)))";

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

Result<model::Device> DeviceStore::readDevice(const char* sql, const std::string& devId) {
  model::Device device;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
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

  // Documents and digests change together or not at all: the document
  // update, the re-read, the history rows and the digest update share one
  // transaction.
  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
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

    std::vector<std::string> newDigests;
    newDigests.reserve(model::kDocumentNames.size());
    for (const auto name : model::kDocumentNames) {
      newDigests.push_back(md5Hex(stored.value.Configs.at(std::string(name))));
    }

    // The re-read row still holds the old digests: what changes is known
    // without another statement, and nothing is written when nothing did.
    if (history_.enabled) {
      const auto changes = changedDocuments(stored.value, newDigests);
      if (!changes.empty()) {
        const auto params = insertHistoryParams(devId, changes, history_.source, history_.now());
        if (auto err = conn.execute(insertHistorySql(changes.size()), params).error) return err;
      }
    }

    std::vector<db::Param> digests(newDigests.begin(), newDigests.end());
    digests.emplace_back(devId);
    if (auto err = conn.execute(updateDigestsSql(), digests).error) return err;

    return tx.commit();
  });
}

MaybeError DeviceStore::SaveUuidByDevId(std::span<const std::uint8_t> uuid, const std::string& devId) {
  if (uuid.size() != kUuidBytes) return Error(fmt::format("a UUID has {} bytes, not {}", kUuidBytes, uuid.size()));
  const std::string digits = lowerHex(uuid);

  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    // A device that has booted before has its row: update every row of the
    // id, stamping the time, as the read-then-update would.
    model::BootMsg msg{devId, digits, {}};
    msg.BeforeUpdate();
    const std::array<db::Param, 3> update{msg.Uuid, db::formatLocalDateTime(msg.UpdatedAt), devId};
    auto updated = conn.execute(kUpdateBootMsg, update);
    if (updated.error) return updated.error;
    if (updated.value > 0) return std::nullopt;
    return writeFirstBootRow(conn, devId, digits);
  });
}

Result<model::Device> DeviceStore::GetApplyFromAndSaveUuidByDevId(std::span<const std::uint8_t> uuid,
                                                                  const std::string& devId) {
  if (uuid.size() != kUuidBytes) {
    return {{}, Error(fmt::format("a UUID has {} bytes, not {}", kUuidBytes, uuid.size()))};
  }
  const std::string digits = lowerHex(uuid);
  model::Device device;
  auto err = pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    device = {};
    model::BootMsg msg{devId, digits, {}};
    msg.BeforeUpdate();
    const std::string sql = fmt::format(fmt::runtime(kBootBatch), conn.quote(msg.Uuid),
                                        conn.quote(db::formatLocalDateTime(msg.UpdatedAt)), conn.quote(devId));
    auto outcomes = conn.batch(sql, kBootShown);
    if (outcomes.error) return outcomes.error;
    if (outcomes.value.size() != 2) return Error("boot statements returned no device result");
    const auto& rows = outcomes.value[1].rows;
    // Not registered: the guard kept the boot table as it was.
    if (rows.empty()) return std::nullopt;
    model::Device read;
    if (auto scanErr = read.Scan(rows.front())) return scanErr;
    if (auto hookErr = read.AfterFind()) return hookErr;
    // A row without a device id registers nothing: the guard skipped it too.
    if (read.DevId.empty()) return std::nullopt;
    device = std::move(read);
    if (outcomes.value[0].affected > 0) return std::nullopt;
    return writeFirstBootRow(conn, devId, digits);
  });
  if (err) return {model::Device{}, std::move(err)};
  return {std::move(device), std::nullopt};
}

// No row changed: the device has no boot row yet, or its row already holds
// exactly these values. Decided again under the device's lock, in one round
// trip (two when another writer made the row meanwhile).
MaybeError DeviceStore::writeFirstBootRow(db::Connection& conn, const std::string& devId, const std::string& digits) {
  model::BootMsg msg{devId, digits, {}};
  msg.BeforeCreate();
  const std::string sql = fmt::format(fmt::runtime(kFirstBootBatch), conn.quote(msg.Uuid),
                                      conn.quote(db::formatLocalDateTime(msg.UpdatedAt)), conn.quote(devId));
  auto outcomes = conn.batch(sql, kFirstBootShown);
  if (outcomes.error) {
    // The batch may have stopped while this session held the lock: let it
    // go, or drop the session, which lets it go too.
    if (!conn.broken()) {
      const std::array<db::Param, 1> key{devId};
      if (conn.firstRow(kUnlockBootRow, key).error) conn.markBroken();
    }
    return outcomes.error;
  }
  if (outcomes.value.size() != 4) return Error("first boot statements returned no lock result");
  const auto& result = outcomes.value[3].rows;
  if (result.empty() || result.front().size() < 3 || result.front()[0].value.data != "1") {
    return Error(fmt::format("boot row of {} is locked by another writer", devId));
  }
  const db::Row& found = result.front();
  if (found[1].value.data == "0") return std::nullopt;  // inserted
  // Another writer made the row first, or it holds this very boot already:
  // this boot's UUID goes in as an update, which needs no lock.
  if (found[2].value.data == digits) return std::nullopt;
  const std::array<db::Param, 3> update{msg.Uuid, db::formatLocalDateTime(msg.UpdatedAt), devId};
  return conn.execute(kUpdateBootMsg, update).error;
}

Result<std::string> DeviceStore::GetUuidByDevId(const std::string& devId) {
  std::string uuid;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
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
