/*
 * Reads and changes the devices table, together with the boot messages kept under the same ids.
 * Each operation is one callback run on a pooled connection; the changes made here open a
 * transaction in it and commit as their last step, so a return before that leaves without a
 * commit. Storing documents is the exception and goes through store::DeviceStore. Ids are compared
 * by their exact bytes, which is why the id parameters are bound twice throughout.
 */
#include "ctl/device_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "db/transaction.h"
#include "store/device_store.h"
#include "store/exact_id.h"

namespace tarnvale::tools {

namespace {

// Rows per statement when a whole fleet is written.
constexpr std::size_t kBatch = 200;

// Ids are exact bytes (store/exact_id.h): each statement binds the id twice.
const std::string kFindDevice = "SELECT id FROM devices WHERE " + store::exactId("dev_id") + " LIMIT 1 FOR UPDATE";
constexpr const char* kInsertDevice = "INSERT INTO devices (dev_id, apply_from, area, s_role) VALUES (?, ?, ?, ?)";
// Should several rows carry the id, the lowest id column wins, so repeated reads show the same
// row.
const std::string kSelectDevice = "SELECT * FROM devices WHERE " + store::exactId("dev_id") + " ORDER BY id LIMIT 1";
const std::string kSelectBoot =
    "SELECT * FROM boot_msgs WHERE " + store::exactId("dev_id") + " ORDER BY updated_at DESC, dev_id LIMIT 1";
// A join, not a correlated subquery: MariaDB caches a subquery's result by
// the outer value under the column's collation, so `a7` would be shown the
// last boot of `A7`.
std::string listDevicesSql(bool byArea) {
  // The left join keeps devices that have no boot message, with a NULL last_boot. Grouping by d.id
  // folds the boots again: a device with three boot messages gives one row, holding the newest
  // time.
  return "SELECT d.dev_id, d.apply_from, d.area, d.s_role, MAX(b.updated_at) AS last_boot "
         "FROM devices d LEFT JOIN boot_msgs b ON " +
         store::exactId("b.dev_id", "d.dev_id") + (byArea ? " WHERE d.area = ?" : "") +
         " GROUP BY d.id ORDER BY d.dev_id, d.id";
}
const std::string kDeleteDevice = "DELETE FROM devices WHERE " + store::exactId("dev_id");
const std::string kDeleteBoots = "DELETE FROM boot_msgs WHERE " + store::exactId("dev_id");

std::string text(const db::Row& row, std::string_view column) {
  for (const auto& c : row) {
    if (c.name == column) return c.value.data;
  }
  return {};
}

// "?, ?, ..., ?" groups for a batch statement.
std::string placeholders(std::size_t groups, std::string_view group) {
  // Three groups of "(?, ?)" give "(?, ?), (?, ?), (?, ?)"; zero groups give an empty string.
  std::string out;
  for (std::size_t i = 0; i < groups; ++i) {
    if (i > 0) out += ", ";
    out += group;
  }
  return out;
}

}  // namespace

bool validApplyFrom(const std::string& value) { return value == "cloud" || value == "local"; }

MaybeError DeviceRegistry::add(const NewDevice& device) {
  // The index on dev_id lets the locking read hold off a concurrent add of
  // the same id until this transaction ends.
  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    db::Transaction tx(conn);
    if (auto err = tx.begin()) return err;
    const std::array<db::Param, 2> key{device.devId, device.devId};
    // This read must stay in the same transaction as the insert below, because its lock is what
    // keeps the answer true until the commit.
    auto found = conn.rows(kFindDevice, key);
    if (found.error) return found.error;
    if (!found.value.empty()) return Error(fmt::format("device {} already exists", device.devId));
    const std::array<db::Param, 4> values{device.devId, device.applyFrom, device.area, device.role};
    if (auto done = conn.execute(kInsertDevice, values); done.error) return done.error;
    return tx.commit();
  });
}

Result<std::vector<DeviceSummary>> DeviceRegistry::list(const std::optional<std::string>& area) {
  std::vector<DeviceSummary> out;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    std::vector<db::Param> params;
    // The statement has a placeholder for the area only when byArea is true, so both must follow
    // the same condition.
    if (area) params.emplace_back(*area);
    auto rows = conn.rows(listDevicesSql(area.has_value()), params);
    if (rows.error) return rows.error;
    // Rows left by an earlier run of this callback must not stay in the answer; show resets its
    // device and boot for the same reason.
    out.clear();
    for (const auto& row : rows.value) {
      out.push_back({text(row, "dev_id"), text(row, "apply_from"), text(row, "area"), text(row, "s_role"),
                     text(row, "last_boot")});
    }
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(out), std::nullopt};
}

Result<DeviceDetails> DeviceRegistry::show(const std::string& devId) {
  DeviceDetails out;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 2> key{devId, devId};
    auto devices = conn.rows(kSelectDevice, key);
    if (devices.error) return devices.error;
    if (devices.value.empty()) return Error(fmt::format("unknown device {}", devId));
    out.device = model::Device{};
    if (auto e = out.device.Scan(devices.value.front())) return e;
    // Runs after Scan because it works on the scanned device; an error from either one ends the
    // lookup.
    if (auto e = out.device.AfterFind()) return e;
    auto boots = conn.rows(kSelectBoot, key);
    if (boots.error) return boots.error;
    // A device that has never booted is no error: booted is false and boot stays a default value.
    out.booted = !boots.value.empty();
    out.boot = model::BootMsg{};
    if (out.booted) return out.boot.Scan(boots.value.front());
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(out), std::nullopt};
}

MaybeError DeviceRegistry::remove(const std::string& devId) {
  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    db::Transaction tx(conn);
    if (auto err = tx.begin()) return err;
    const std::array<db::Param, 2> key{devId, devId};
    auto devices = conn.execute(kDeleteDevice, key);
    if (devices.error) return devices.error;
    // The number of deleted rows serves as the existence check, so no lookup is needed first. Boot
    // messages of an id that is not in devices are left alone.
    if (devices.value == 0) return Error(fmt::format("unknown device {}", devId));
    if (auto boots = conn.execute(kDeleteBoots, key); boots.error) return boots.error;
    return tx.commit();
  });
}

MaybeError DeviceRegistry::storeDocuments(const std::string& devId,
                                          const std::map<std::string, nlohmann::json>& documents) {
  store::DeviceStore store(pool_, history_, systemClock());
  return store.UpdateConfigsByDevID(devId, documents);
}

// Clears every id in ids from both tables and then inserts the registered devices, all in one
// transaction. An id listed only in ids ends up removed. The insert does not look for existing
// rows, so the registered ids should be among ids as well.
MaybeError DeviceRegistry::replaceFleet(const std::vector<std::string>& ids, const std::vector<NewDevice>& registered) {
  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    db::Transaction tx(conn);
    if (auto err = tx.begin()) return err;
    for (std::size_t at = 0; at < ids.size(); at += kBatch) {
      // The last batch takes what is left: 450 ids are handled as 200, 200 and 50. An empty list
      // skips the loop, so no statement with an empty id list is built.
      const std::size_t n = std::min(kBatch, ids.size() - at);
      const auto first = ids.begin() + static_cast<std::ptrdiff_t>(at);
      std::vector<db::Param> params(first, first + static_cast<std::ptrdiff_t>(n));
      // The whole batch is appended a second time, not each id doubled in place: for a and b the
      // order is a, b, a, b.
      params.insert(params.end(), first, first + static_cast<std::ptrdiff_t>(n));  // each id twice
      const std::string exact = store::exactIdIn("dev_id", n);
      for (const char* table : {"devices", "boot_msgs"}) {
        const std::string sql = fmt::format("DELETE FROM {} WHERE {}", table, exact);
        if (auto done = conn.execute(sql, params); done.error) return done.error;
      }
    }
    for (std::size_t at = 0; at < registered.size(); at += kBatch) {
      const std::size_t n = std::min(kBatch, registered.size() - at);
      std::vector<db::Param> params;
      params.reserve(n * 4);
      for (std::size_t i = at; i < at + n; ++i) {
        const auto& d = registered[i];
        // The order must match the column list of the insert below, four values to a row, so a
        // full batch binds 800.
        params.insert(params.end(), {d.devId, d.applyFrom, d.area, d.role});
      }
      const std::string sql = fmt::format("INSERT INTO devices (dev_id, apply_from, area, s_role) VALUES {}",
                                          placeholders(n, "(?, ?, ?, ?)"));
      if (auto done = conn.execute(sql, params); done.error) return done.error;
    }
    return tx.commit();
  });
}

}  // namespace tarnvale::tools
