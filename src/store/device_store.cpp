#include "store/device_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/hex.h"
#include "db/datetime.h"
#include "db/named_lock.h"
#include "db/transaction.h"
#include "model/boot_msg.h"
#include "model/documents.h"
#include "store/boot_statements.h"
#include "store/config_columns.h"
#include "store/device_row.h"
#include "store/document_write.h"
#include "store/exact_id.h"

namespace tarnvale::store {

namespace {

// Every statement finds a device by its exact id (store/exact_id.h): the
// id is bound twice.
const std::string kSelectDevice = "SELECT * FROM devices WHERE " + exactId("dev_id") + " ORDER BY id LIMIT 1";
const std::string kSelectApplyFrom =
    "SELECT dev_id, apply_from FROM devices WHERE " + exactId("dev_id") + " ORDER BY id LIMIT 1";
const std::string kSelectBootMsg = "SELECT * FROM boot_msgs WHERE " + exactId("dev_id") + " ORDER BY dev_id LIMIT 1";
const std::string kUpdateBootMsg = "UPDATE boot_msgs SET uuid = ?, updated_at = ? WHERE " + exactId("dev_id");

constexpr std::size_t kUuidBytes = 16;

// A boot's values as the statements take them: quoted by the connection,
// the row's time stamped now.
struct QuotedBoot {
  std::string devId;
  std::string uuid;
  std::string updatedAt;
  BootValues values() const { return {devId, uuid, updatedAt}; }
};

QuotedBoot quoteBoot(db::Connection& conn, const std::string& devId, const std::string& digits, db::TimePoint now) {
  model::BootMsg msg{devId, digits, {}};
  msg.BeforeUpdate(now);
  return {conn.quote(devId), conn.quote(msg.Uuid), conn.quote(db::formatLocalDateTime(msg.UpdatedAt))};
}

constexpr BootValues kShownBoot{"?", "?", "?"};

// A boot's device from its read statement: the empty record when the device
// is not registered (no row, or one without a device id; the guarded update
// left the boot table as it was then). The id read back is checked against
// the one asked for, byte for byte, as a second guard of exact ids.
Result<model::Device> bootDevice(const std::vector<db::Row>& rows, const std::string& devId) {
  if (rows.empty()) return {};
  model::Device read;
  if (auto err = read.Scan(rows.front())) return {{}, std::move(err)};
  if (auto err = read.AfterFind()) return {{}, std::move(err)};
  if (read.DevId.empty() || read.DevId != devId) return {};
  return {std::move(read), std::nullopt};
}

// The boot rows of registered devices whose guarded update changed nothing:
// they have no row yet, or one that holds exactly these values. Decided
// again under each device's lock, in one round trip for all of them, more
// than one in one transaction. `boots` come in the order of their ids, so
// that the locks are taken in that order. Whether each lock was held.
Result<std::vector<bool>> writeFirstBootRows(db::Connection& conn, std::span<const QuotedBoot> boots) {
  std::vector<BootValues> values;
  std::vector<BootValues> shownValues;
  std::vector<std::string> suffixes;
  std::string sql;
  std::string shown;
  const bool batch = boots.size() > 1;
  for (std::size_t n = 0; n < boots.size(); ++n) {
    values.push_back(boots[n].values());
    shownValues.push_back(kShownBoot);
    suffixes.push_back(batch ? fmt::format("_{}", n) : std::string());
    if (n > 0) {
      sql += "; ";
      shown += "; ";
    }
    sql += firstBootStatements(values.back(), suffixes.back());
    shown += firstBootStatements(kShownBoot, suffixes.back());
  }
  if (batch) {
    sql = inTransaction(sql);
    shown = inTransaction(shown);
  }
  // The locks go only after the rows were committed: another writer that
  // takes one then reads the row.
  sql += "; " + firstBootRelease(values, suffixes);
  shown += "; " + firstBootRelease(shownValues, suffixes);

  auto outcomes = conn.batch(sql, shown);
  if (outcomes.error) {
    // It may have stopped inside its transaction or while holding locks:
    // dropping the session rolls back and lets every lock go.
    conn.markBroken();
    return {{}, std::move(outcomes.error)};
  }
  const auto& rows = outcomes.value.back().rows;
  constexpr std::size_t kColumnsEach = 3;
  if (rows.empty() || rows.front().size() != kColumnsEach * boots.size()) {
    return {{}, Error("first boot statements returned no lock result")};
  }
  std::vector<bool> locked(boots.size());
  for (std::size_t n = 0; n < boots.size(); ++n) locked[n] = db::lockTaken(rows.front(), kColumnsEach * n);
  return {std::move(locked), std::nullopt};
}

}  // namespace

Result<model::Device> DeviceStore::readDevice(const std::string& sql, const std::string& devId) {
  model::Device device;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    auto read = readDeviceRow(conn, sql, devId);
    if (read.error) return read.error;
    device = std::move(read.value);
    return std::nullopt;
  });
  // An unregistered device reads as the empty record.
  if (err && err->isNotFound()) return {model::Device{}, std::nullopt};
  if (err) return {model::Device{}, std::move(err)};
  if (device.DevId != devId) return {model::Device{}, std::nullopt};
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
    if (auto err = writeDocuments(conn, devId, writes.value, history_, clock_.wallNow()).error) return err;
    return tx.commit();
  });
}

Result<std::vector<std::string>> DeviceStore::UpdateReportedConfigsByDevID(
    const std::string& devId, std::map<std::string, nlohmann::json> configs,
    const std::function<bool(std::string_view documentName)>& held) {
  auto writes = documentWrites(configs);
  if (writes.error) return {{}, std::move(writes.error)};
  std::vector<std::string> left;
  auto err = pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    // Whether a push holds a document is asked once the document update has
    // locked the row, so that a push whose write waits on that lock, or
    // committed before it, is seen. One that is found is left out and the
    // write done again without it: rare, and the common report pays nothing.
    for (;;) {
      db::Transaction tx(conn);
      if (auto e = tx.begin()) return e;
      if (!writes.value.empty()) {
        std::vector<db::Param> params;
        for (const auto& entry : writes.value) params.push_back(entry.second);
        params.emplace_back(devId);
        params.emplace_back(devId);
        if (auto e = conn.execute(updateDocumentsSql(writes.value), params).error) return e;
      }
      const auto before = writes.value.size();
      std::erase_if(writes.value, [&](const auto& entry) {
        const std::string_view name = model::kDocumentNames.at(entry.first);
        if (!held(name)) return false;
        left.emplace_back(name);
        return true;
      });
      if (writes.value.size() != before) continue;  // rolled back; again without them
      if (auto e = writeDocuments(conn, devId, {}, history_, clock_.wallNow()).error) return e;
      return tx.commit();
    }
  });
  if (err) return {{}, std::move(err)};
  return {std::move(left), std::nullopt};
}

MaybeError DeviceStore::SaveUuidByDevId(std::span<const std::uint8_t> uuid, const std::string& devId) {
  if (uuid.size() != kUuidBytes) return Error(fmt::format("a UUID has {} bytes, not {}", kUuidBytes, uuid.size()));
  const std::string digits = lowerHex(uuid);

  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    // A device that has booted before has its row: update every row of the
    // id, stamping the time, as the read-then-update would.
    model::BootMsg msg{devId, digits, {}};
    msg.BeforeUpdate(clock_.wallNow());
    const std::array<db::Param, 4> update{msg.Uuid, db::formatLocalDateTime(msg.UpdatedAt), devId, devId};
    auto updated = conn.execute(kUpdateBootMsg, update);
    if (updated.error) return updated.error;
    if (updated.value > 0) return std::nullopt;
    const std::array<QuotedBoot, 1> first{quoteBoot(conn, devId, digits, clock_.wallNow())};
    auto locked = writeFirstBootRows(conn, first);
    if (locked.error) return locked.error;
    if (!locked.value.front()) return Error(fmt::format("boot row of {} is locked by another writer", devId));
    return std::nullopt;
  });
}

Result<model::Device> DeviceStore::GetApplyFromAndSaveUuidByDevId(std::span<const std::uint8_t> uuid,
                                                                  const std::string& devId) {
  const std::array<BootRequest, 1> boot{BootRequest{uuid, devId}};
  auto done = GetApplyFromAndSaveUuidsByDevIds(boot);
  if (done.error) return {model::Device{}, std::move(done.error)};
  return std::move(done.value.front());
}

// One boot is one autocommitted round trip, as it always was; several are
// one transaction in one round trip. First boots take one more round trip
// and transaction, shared by all first boots of the batch.
Result<std::vector<Result<model::Device>>> DeviceStore::GetApplyFromAndSaveUuidsByDevIds(
    std::span<const BootRequest> boots) {
  std::vector<Result<model::Device>> results(boots.size());
  std::vector<std::size_t> valid;  // the boots whose UUID has its 16 bytes
  std::vector<std::string> digits(boots.size());
  for (std::size_t i = 0; i < boots.size(); ++i) {
    if (boots[i].uuid.size() != kUuidBytes) {
      results[i].error = Error(fmt::format("a UUID has {} bytes, not {}", kUuidBytes, boots[i].uuid.size()));
      continue;
    }
    digits[i] = lowerHex(boots[i].uuid);
    valid.push_back(i);
  }
  if (valid.empty()) return {std::move(results), std::nullopt};
  // Rows and device locks are taken in the order of the ids, whoever
  // writes, so that two batches never wait on each other; the boots of one
  // device keep their order, and the last one's UUID stays.
  std::stable_sort(valid.begin(), valid.end(), [&](auto a, auto b) { return boots[a].devId < boots[b].devId; });

  auto err = pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    std::vector<QuotedBoot> quoted;
    std::string sql;
    std::string shown;
    for (const std::size_t i : valid) {
      quoted.push_back(quoteBoot(conn, boots[i].devId, digits[i], clock_.wallNow()));
      if (!sql.empty()) {
        sql += "; ";
        shown += "; ";
      }
      sql += bootStatements(quoted.back().values());
      shown += bootStatements(kShownBoot);
    }
    const bool batch = valid.size() > 1;
    const std::size_t lead = batch ? kTransactionLead : 0;
    if (batch) {
      sql = inTransaction(sql);
      shown = inTransaction(shown);
    }
    auto outcomes = conn.batch(sql, shown);
    if (outcomes.error) {
      if (batch) conn.markBroken();  // it may have stopped inside its transaction
      return outcomes.error;
    }
    if (outcomes.value.size() < lead + 2 * valid.size()) return Error("boot statements returned no device result");

    std::vector<QuotedBoot> first;
    std::vector<std::size_t> firstOf;  // the boot each entry of `first` is
    for (std::size_t k = 0; k < valid.size(); ++k) {
      auto& result = results[valid[k]];
      result = bootDevice(outcomes.value[lead + 2 * k + 1].rows, boots[valid[k]].devId);
      if (result.error || result.value.DevId.empty()) continue;
      if (outcomes.value[lead + 2 * k].affected > 0) continue;
      first.push_back(quoted[k]);
      firstOf.push_back(valid[k]);
    }
    if (first.empty()) return std::nullopt;
    auto locked = writeFirstBootRows(conn, first);
    if (locked.error) return locked.error;
    for (std::size_t f = 0; f < first.size(); ++f) {
      if (locked.value[f]) continue;
      const std::string& devId = boots[firstOf[f]].devId;
      results[firstOf[f]] = {model::Device{}, Error(fmt::format("boot row of {} is locked by another writer", devId))};
    }
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(results), std::nullopt};
}

Result<std::string> DeviceStore::GetUuidByDevId(const std::string& devId) {
  std::string uuid;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 2> key{devId, devId};
    auto row = conn.firstRow(kSelectBootMsg, key);
    if (row.error) return row.error;
    model::BootMsg msg;
    if (auto scanErr = msg.Scan(row.value)) return scanErr;
    if (msg.DevId != devId) return Error::NotFound();
    uuid = std::move(msg.Uuid);
    return std::nullopt;
  });
  if (err) return {std::string(), std::move(err)};
  return {std::move(uuid), std::nullopt};
}

}  // namespace tarnvale::store
