#include "rollout/rollout_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include "common/named_list.h"
#include "db/transaction.h"
#include "model/documents.h"
#include "store/exact_id.h"

namespace tarnvale::rollout {
namespace {

constexpr const char* kRolloutColumns =
    "r.id, r.name, r.doc_name, r.document, r.digest, r.batch_size, r.max_failures, r.restore_failed, r.state, "
    "r.current_batch, r.lease_owner, (SELECT COALESCE(MAX(d.batch) + 1, 0) FROM rollout_devices d WHERE "
    "d.rollout_id = r.id) AS batches";

// The lease is the server's time, so that the instances' clocks need not agree.
constexpr const char* kClaim =
    "UPDATE rollouts SET lease_owner = ?, lease_expires = NOW(3) + INTERVAL ? SECOND "
    "WHERE state IN ('running', 'paused') AND (lease_owner IS NULL OR lease_owner = ? OR lease_expires < NOW(3))";
constexpr const char* kRelease = "UPDATE rollouts SET lease_owner = NULL, lease_expires = NULL WHERE lease_owner = ?";
constexpr const char* kSelectBatch =
    "SELECT position, batch, dev_id, state FROM rollout_devices WHERE rollout_id = ? AND batch = ? ORDER BY position";
constexpr const char* kSelectDevices =
    "SELECT position, batch, dev_id, state FROM rollout_devices WHERE rollout_id = ? ORDER BY position";
constexpr const char* kKeepPrevious =
    "UPDATE rollout_devices SET previous_document = ?, previous_digest = ?, previous_saved = 1, state = 'pushing' "
    "WHERE rollout_id = ? AND position = ? AND previous_saved = 0";
constexpr const char* kSetOutcome =
    "UPDATE rollout_devices SET state = ? WHERE rollout_id = ? AND position = ? AND state IN ('pending', 'pushing')";
constexpr const char* kSelectPrevious =
    "SELECT previous_document, previous_digest FROM rollout_devices WHERE rollout_id = ? AND position = ?";
constexpr const char* kNextBatch =
    "UPDATE rollouts SET current_batch = current_batch + 1, updated_at = NOW(3) "
    "WHERE id = ? AND lease_owner = ? AND state = 'running' AND current_batch = ?";
constexpr const char* kEnd =
    "UPDATE rollouts SET state = ?, updated_at = NOW(3) WHERE id = ? AND lease_owner = ? "
    "AND state IN ('running', 'paused') AND current_batch = ?";
constexpr const char* kCountByState = "SELECT state, COUNT(*) AS n FROM rollouts GROUP BY state";
constexpr const char* kNameTaken = "SELECT COUNT(*) AS n FROM rollouts WHERE name = ?";
constexpr const char* kInsertRollout =
    "INSERT INTO rollouts (name, doc_name, document, digest, batch_size, max_failures, restore_failed, state, "
    "current_batch, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'running', 0, NOW(3), NOW(3))";
constexpr const char* kDevicesOfArea = "SELECT DISTINCT dev_id FROM devices WHERE area = ? ORDER BY dev_id";
// Devices of a running or paused rollout of one document, among a list of ids.
constexpr const char* kInActiveRollouts =
    "SELECT d.dev_id, r.name FROM rollout_devices d JOIN rollouts r ON r.id = d.rollout_id "
    "WHERE r.state IN ('running', 'paused') AND r.doc_name = ? AND {} ORDER BY r.id, d.position";

// Rows inserted or looked up per statement.
constexpr std::size_t kChunk = 500;

const db::Value* cell(const db::Row& row, std::string_view name) {
  for (const auto& c : row) {
    if (c.name == name) return &c.value;
  }
  return nullptr;
}

std::string text(const db::Row& row, std::string_view name) {
  const auto* v = cell(row, name);
  return v == nullptr ? std::string() : v->data;
}

std::optional<std::string> nullable(const db::Row& row, std::string_view name) {
  const auto* v = cell(row, name);
  if (v == nullptr || v->isNull()) return std::nullopt;
  return v->data;
}

std::uint64_t number(const db::Row& row, std::string_view name) {
  const std::string t = text(row, name);
  std::uint64_t n = 0;
  std::from_chars(t.data(), t.data() + t.size(), n);
  return n;
}

Result<Rollout> rolloutOf(const db::Row& row) {
  Rollout r;
  r.id = number(row, "id");
  r.name = text(row, "name");
  r.docName = text(row, "doc_name");
  r.document = text(row, "document");
  r.digest = text(row, "digest");
  r.rules.batchSize = static_cast<std::uint32_t>(number(row, "batch_size"));
  r.rules.maxFailures = static_cast<std::uint32_t>(number(row, "max_failures"));
  r.rules.restoreFailed = number(row, "restore_failed") != 0;
  r.currentBatch = static_cast<std::uint32_t>(number(row, "current_batch"));
  r.batches = static_cast<std::uint32_t>(number(row, "batches"));
  r.leaseOwner = nullable(row, "lease_owner").value_or("");
  const auto state = rolloutStateNamed(text(row, "state"));
  if (!state) return {{}, Error(fmt::format("rollout {}: unknown state \"{}\"", r.name, text(row, "state")))};
  r.state = *state;
  return {std::move(r), std::nullopt};
}

Result<std::vector<RolloutDevice>> devicesOfRows(const std::vector<db::Row>& rows) {
  std::vector<RolloutDevice> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    RolloutDevice d;
    d.position = static_cast<std::uint32_t>(number(row, "position"));
    d.batch = static_cast<std::uint32_t>(number(row, "batch"));
    d.devId = text(row, "dev_id");
    const auto state = deviceStateNamed(text(row, "state"));
    if (!state) return {{}, Error(fmt::format("rollout device {}: unknown state \"{}\"", d.devId, text(row, "state")))};
    d.state = *state;
    out.push_back(std::move(d));
  }
  return {std::move(out), std::nullopt};
}

Result<std::vector<Rollout>> rolloutsOfRows(const std::vector<db::Row>& rows) {
  std::vector<Rollout> out;
  for (const auto& row : rows) {
    auto r = rolloutOf(row);
    if (r.error) return {{}, std::move(r.error)};
    out.push_back(std::move(r.value));
  }
  return {std::move(out), std::nullopt};
}

std::string placeholders(std::size_t n, std::string_view one) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += one;
  }
  return s;
}

}  // namespace

Result<std::vector<Rollout>> DatabaseRolloutStore::claim(const std::string& owner, unsigned leaseSeconds) {
  std::vector<Rollout> held;
  auto err = pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 3> claim{owner, std::to_string(leaseSeconds), owner};
    if (auto e = conn.execute(kClaim, claim).error) return e;
    const std::array<db::Param, 1> mine{owner};
    auto rows = conn.rows(fmt::format("SELECT {} FROM rollouts r WHERE r.lease_owner = ? AND r.state IN "
                                      "('running', 'paused') ORDER BY r.id",
                                      kRolloutColumns),
                          mine);
    if (rows.error) return rows.error;
    auto rollouts = rolloutsOfRows(rows.value);
    if (rollouts.error) return rollouts.error;
    held = std::move(rollouts.value);
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(held), std::nullopt};
}

Result<std::vector<RolloutDevice>> DatabaseRolloutStore::batchDevices(std::uint64_t rollout, std::uint32_t batch) {
  std::vector<RolloutDevice> out;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 2> key{std::to_string(rollout), std::to_string(batch)};
    auto rows = conn.rows(kSelectBatch, key);
    if (rows.error) return rows.error;
    auto devices = devicesOfRows(rows.value);
    if (devices.error) return devices.error;
    out = std::move(devices.value);
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(out), std::nullopt};
}

MaybeError DatabaseRolloutStore::beginPush(std::uint64_t rollout, const RolloutDevice& device,
                                           const std::string& docName) {
  const auto index = model::documentIndex(docName);
  if (!index) return Error(fmt::format("rollout document {} has no column", docName));
  const std::string readPrevious =
      fmt::format("SELECT {} AS document, {} AS digest FROM devices WHERE {} ORDER BY id LIMIT 1 FOR UPDATE",
                  model::kDocumentColumns[*index], model::kDigestColumns[*index], store::exactId("dev_id"));
  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    db::Transaction tx(conn);
    if (auto e = tx.begin()) return e;
    const std::array<db::Param, 2> dev{device.devId, device.devId};
    auto row = conn.firstRow(readPrevious, dev);
    if (row.error) return row.error;
    const std::array<db::Param, 4> keep{nullable(row.value, "document"), nullable(row.value, "digest"),
                                        std::to_string(rollout), std::to_string(device.position)};
    if (auto e = conn.execute(kKeepPrevious, keep).error) return e;
    return tx.commit();
  });
}

MaybeError DatabaseRolloutStore::setOutcome(std::uint64_t rollout, std::uint32_t position, DeviceState outcome) {
  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 3> params{std::string(stateName(outcome)), std::to_string(rollout),
                                          std::to_string(position)};
    return conn.execute(kSetOutcome, params).error;
  });
}

Result<PreviousDocument> DatabaseRolloutStore::previous(std::uint64_t rollout, std::uint32_t position) {
  PreviousDocument prev;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 2> key{std::to_string(rollout), std::to_string(position)};
    auto row = conn.firstRow(kSelectPrevious, key);
    if (row.error) return row.error;
    prev.document = nullable(row.value, "previous_document");
    prev.digest = nullable(row.value, "previous_digest");
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(prev), std::nullopt};
}

MaybeError DatabaseRolloutStore::endBatch(const Rollout& rollout, const std::string& owner, BatchEnd end) {
  if (end == BatchEnd::Open) return std::nullopt;
  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    if (end == BatchEnd::NextBatch) {
      const std::array<db::Param, 3> params{std::to_string(rollout.id), owner, std::to_string(rollout.currentBatch)};
      return conn.execute(kNextBatch, params).error;
    }
    const auto state = end == BatchEnd::Stop ? RolloutState::Stopped : RolloutState::Done;
    const std::array<db::Param, 4> params{std::string(stateName(state)), std::to_string(rollout.id), owner,
                                          std::to_string(rollout.currentBatch)};
    return conn.execute(kEnd, params).error;
  });
}

MaybeError DatabaseRolloutStore::release(const std::string& owner) {
  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 1> params{owner};
    return conn.execute(kRelease, params).error;
  });
}

Result<std::vector<std::pair<RolloutState, std::uint64_t>>> DatabaseRolloutStore::countByState() {
  std::vector<std::pair<RolloutState, std::uint64_t>> out;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    auto rows = conn.rows(kCountByState, {});
    if (rows.error) return rows.error;
    for (const auto& row : rows.value) {
      if (const auto state = rolloutStateNamed(text(row, "state"))) out.emplace_back(*state, number(row, "n"));
    }
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(out), std::nullopt};
}

MaybeError DatabaseRolloutStore::create(const Rollout& rollout, const std::vector<std::string>& devIds) {
  return pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    db::Transaction tx(conn);
    if (auto e = tx.begin()) return e;
    const std::array<db::Param, 1> name{rollout.name};
    auto taken = conn.firstRow(kNameTaken, name);
    if (taken.error) return taken.error;
    if (number(taken.value, "n") != 0) return Error(fmt::format("rollout {} exists already", rollout.name));
    if (auto e = refuseDevicesInActiveRollouts(conn, rollout.docName, devIds)) return e;
    const std::array<db::Param, 7> insert{rollout.name,
                                          rollout.docName,
                                          rollout.document,
                                          rollout.digest,
                                          std::to_string(rollout.rules.batchSize),
                                          std::to_string(rollout.rules.maxFailures),
                                          rollout.rules.restoreFailed ? "1" : "0"};
    if (auto e = conn.execute(kInsertRollout, insert).error) return e;
    auto id = conn.firstRow("SELECT LAST_INSERT_ID() AS id", {});
    if (id.error) return id.error;
    const std::string rolloutId = text(id.value, "id");
    for (std::size_t from = 0; from < devIds.size(); from += kChunk) {
      const std::size_t n = std::min(kChunk, devIds.size() - from);
      std::vector<db::Param> params;
      params.reserve(4 * n);
      for (std::size_t i = from; i < from + n; ++i) {
        params.emplace_back(rolloutId);
        params.emplace_back(std::to_string(i));
        params.emplace_back(std::to_string(batchOf(i, rollout.rules.batchSize)));
        params.emplace_back(devIds[i]);
      }
      const std::string sql =
          fmt::format("INSERT INTO rollout_devices (rollout_id, position, batch, dev_id, state) VALUES {}",
                      placeholders(n, "(?, ?, ?, ?, 'pending')"));
      if (auto e = conn.execute(sql, params).error) return e;
    }
    return tx.commit();
  });
}

MaybeError DatabaseRolloutStore::refuseDevicesInActiveRollouts(db::Connection& conn, const std::string& docName,
                                                               const std::vector<std::string>& devIds) {
  std::vector<std::string> busy;  // "C1 (rollout fib-7)"
  for (std::size_t from = 0; from < devIds.size(); from += kChunk) {
    const std::size_t n = std::min(kChunk, devIds.size() - from);
    const auto first = devIds.begin() + static_cast<std::ptrdiff_t>(from);
    std::vector<db::Param> params{docName};
    params.insert(params.end(), first, first + static_cast<std::ptrdiff_t>(n));
    params.insert(params.end(), first, first + static_cast<std::ptrdiff_t>(n));  // each id twice
    auto rows = conn.rows(fmt::format(kInActiveRollouts, store::exactIdIn("d.dev_id", n)), params);
    if (rows.error) return rows.error;
    for (const auto& row : rows.value) {
      busy.push_back(fmt::format("{} (rollout {})", text(row, "dev_id"), text(row, "name")));
    }
  }
  if (busy.empty()) return std::nullopt;
  return Error(fmt::format("already in a running or paused rollout of {}: {}", docName, namedList(busy)));
}

Result<std::vector<RolloutDevice>> DatabaseRolloutStore::devicesOf(db::Connection& conn, std::uint64_t rollout) {
  const std::array<db::Param, 1> key{std::to_string(rollout)};
  auto rows = conn.rows(kSelectDevices, key);
  if (rows.error) return {{}, std::move(rows.error)};
  return devicesOfRows(rows.value);
}

Result<std::pair<Rollout, std::vector<RolloutDevice>>> DatabaseRolloutStore::find(const std::string& name) {
  std::pair<Rollout, std::vector<RolloutDevice>> out;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 1> key{name};
    auto row = conn.firstRow(fmt::format("SELECT {} FROM rollouts r WHERE r.name = ?", kRolloutColumns), key);
    if (row.error && row.error->isNotFound()) return Error(fmt::format("unknown rollout {}", name));
    if (row.error) return row.error;
    auto rollout = rolloutOf(row.value);
    if (rollout.error) return rollout.error;
    auto devices = devicesOf(conn, rollout.value.id);
    if (devices.error) return devices.error;
    out = {std::move(rollout.value), std::move(devices.value)};
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(out), std::nullopt};
}

Result<std::vector<std::pair<Rollout, std::vector<RolloutDevice>>>> DatabaseRolloutStore::all() {
  std::vector<std::pair<Rollout, std::vector<RolloutDevice>>> out;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    auto rows = conn.rows(fmt::format("SELECT {} FROM rollouts r ORDER BY r.id", kRolloutColumns), {});
    if (rows.error) return rows.error;
    auto rollouts = rolloutsOfRows(rows.value);
    if (rollouts.error) return rollouts.error;
    for (auto& r : rollouts.value) {
      auto devices = devicesOf(conn, r.id);
      if (devices.error) return devices.error;
      out.emplace_back(std::move(r), std::move(devices.value));
    }
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(out), std::nullopt};
}

Result<bool> DatabaseRolloutStore::setState(const std::string& name, const std::vector<RolloutState>& from,
                                            RolloutState to) {
  std::uint64_t changed = 0;
  auto err = pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    std::vector<db::Param> params{std::string(stateName(to)), name};
    for (const auto s : from) params.emplace_back(std::string(stateName(s)));
    auto done = conn.execute(fmt::format("UPDATE rollouts SET state = ?, updated_at = NOW(3) WHERE name = ? AND "
                                         "state IN ({})",
                                         placeholders(from.size(), "?")),
                             params);
    if (done.error) return done.error;
    changed = done.value;
    return std::nullopt;
  });
  if (err) return {false, std::move(err)};
  return {changed > 0, std::nullopt};
}

Result<std::vector<std::string>> DatabaseRolloutStore::devicesOfArea(const std::string& area) {
  std::vector<std::string> out;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 1> key{area};
    auto rows = conn.rows(kDevicesOfArea, key);
    if (rows.error) return rows.error;
    for (const auto& row : rows.value) out.push_back(text(row, "dev_id"));
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(out), std::nullopt};
}

Result<std::vector<std::pair<std::string, std::string>>> DatabaseRolloutStore::devicesWithoutPushRole(
    const std::vector<std::string>& devIds) {
  std::map<std::string, std::string> roles;  // id -> s_role of its first row
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    roles.clear();
    for (std::size_t from = 0; from < devIds.size(); from += kChunk) {
      const std::size_t n = std::min(kChunk, devIds.size() - from);
      const auto first = devIds.begin() + static_cast<std::ptrdiff_t>(from);
      std::vector<db::Param> params(first, first + static_cast<std::ptrdiff_t>(n));
      params.insert(params.end(), first, first + static_cast<std::ptrdiff_t>(n));  // each id twice
      auto rows = conn.rows(
          fmt::format("SELECT dev_id, s_role FROM devices WHERE {} ORDER BY id", store::exactIdIn("dev_id", n)),
          params);
      if (rows.error) return rows.error;
      for (const auto& row : rows.value) roles.emplace(text(row, "dev_id"), text(row, "s_role"));
    }
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : devIds) {
    const auto role = roles.find(id);
    if (role == roles.end()) continue;  // no row: unknownDevices tells
    // The push topic's role segment: devid or aggid (protocol/topic.h).
    if (role->second != "device" && role->second != "aggserv") out.emplace_back(id, role->second);
  }
  return {std::move(out), std::nullopt};
}

Result<std::vector<std::string>> DatabaseRolloutStore::unknownDevices(const std::vector<std::string>& devIds) {
  std::set<std::string> known;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    for (std::size_t from = 0; from < devIds.size(); from += kChunk) {
      const std::size_t n = std::min(kChunk, devIds.size() - from);
      const auto first = devIds.begin() + static_cast<std::ptrdiff_t>(from);
      std::vector<db::Param> params(first, first + static_cast<std::ptrdiff_t>(n));
      params.insert(params.end(), first, first + static_cast<std::ptrdiff_t>(n));  // each id twice
      auto rows =
          conn.rows(fmt::format("SELECT DISTINCT dev_id FROM devices WHERE {}", store::exactIdIn("dev_id", n)), params);
      if (rows.error) return rows.error;
      for (const auto& row : rows.value) known.insert(text(row, "dev_id"));
    }
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  std::vector<std::string> unknown;
  for (const auto& id : devIds) {
    if (!known.contains(id)) unknown.push_back(id);
  }
  return {std::move(unknown), std::nullopt};
}

}  // namespace tarnvale::rollout
