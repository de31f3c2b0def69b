/*
 * Keeps rollouts and their devices in the database, for the driver that moves them on and for the
 * commands that create, list and change them. A driver takes leases with claim, reads a batch,
 * prepares each push, records the outcomes and then ends the batch; restore relies on what
 * preparePush saved. Writes for a single device look at the lease last in their transaction and
 * commit only if it is still held, while the updates that end a batch test it in their own WHERE
 * clause. Rows become structs through shared helpers, which fail on a state name they do not know.
 */
#include "rollout/rollout_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include "common/named_list.h"
#include "common/utf8.h"
#include "db/transaction.h"
#include "model/documents.h"
#include "store/digest.h"
#include "store/document_write.h"
#include "store/exact_id.h"

namespace tarnvale::rollout {
namespace {

// Expects the table under the alias r. batches comes from the device rows, as the highest batch
// plus one: batches 0, 1 and 2 give 3, and a rollout without devices gives 0 through COALESCE,
// since MAX over no rows is NULL.
constexpr const char* kRolloutColumns =
    "r.id, r.name, r.doc_name, r.document, r.digest, r.batch_size, r.max_failures, r.restore_failed, r.state, "
    "r.current_batch, r.lease_owner, (SELECT COALESCE(MAX(d.batch) + 1, 0) FROM rollout_devices d WHERE "
    "d.rollout_id = r.id) AS batches";

// Lease times are the database server's UTC time: the instances' clocks
// need not agree, and neither the server's time zone nor a change of
// daylight-saving time moves a lease. A lease ending more than a whole lease
// from now was not written in UTC (an earlier version wrote local time): it
// counts as expired.
constexpr const char* kClaim =
    "UPDATE rollouts SET lease_owner = ?, lease_expires = UTC_TIMESTAMP(3) + INTERVAL ? SECOND "
    "WHERE state IN ('running', 'paused') AND (lease_owner IS NULL OR lease_owner = ? OR "
    "lease_expires < UTC_TIMESTAMP(3) OR lease_expires > UTC_TIMESTAMP(3) + INTERVAL ? SECOND)";
// Inside each write of a driver, after its other statements: whether
// `owner` still holds the lease, the rollout's row then locked until the
// write commits, so that no one takes the lease between the look and the
// commit. Once a rollout has ended no one can take it up: its last holder
// still records what its pushes under way bring.
constexpr const char* kHoldsLease =
    "SELECT id FROM rollouts WHERE id = ? AND lease_owner = ? AND "
    "(lease_expires > UTC_TIMESTAMP(3) OR state NOT IN ('running', 'paused')) FOR UPDATE";
// With the owner cleared, another instance's next claim matches at once and need not wait for the
// lease to run out. Ended rollouts are covered too, after which kHoldsLease finds nothing for this
// owner and late outcomes are refused.
constexpr const char* kRelease = "UPDATE rollouts SET lease_owner = NULL, lease_expires = NULL WHERE lease_owner = ?";
constexpr const char* kSelectBatch =
    "SELECT position, batch, dev_id, state, note FROM rollout_devices WHERE rollout_id = ? AND batch = ? "
    "ORDER BY position";
constexpr const char* kSelectDevices =
    "SELECT position, batch, dev_id, state, note FROM rollout_devices WHERE rollout_id = ? ORDER BY position";
// The previous document is kept once: a push done again keeps the first.
// Assignments run left to right: previous_saved changes after the two that
// read it.
constexpr const char* kMarkPushing =
    "UPDATE rollout_devices SET "
    "previous_document = CASE WHEN previous_saved = 0 THEN ? ELSE previous_document END, "
    "previous_digest = CASE WHEN previous_saved = 0 THEN ? ELSE previous_digest END, previous_saved = 1, "
    "written_digest = ?, state = CASE WHEN state = 'pending' THEN 'pushing' ELSE state END "
    "WHERE rollout_id = ? AND position = ?";
// Only a device without an outcome is changed, so the first outcome stays and a second one touches
// no row. 'pending' is allowed as well, since a device whose push was never prepared can fail
// without passing through 'pushing'.
constexpr const char* kSetOutcome =
    "UPDATE rollout_devices SET state = ?, note = ? WHERE rollout_id = ? AND position = ? "
    "AND state IN ('pending', 'pushing')";
constexpr const char* kSelectWritten =
    "SELECT previous_saved, previous_document, written_digest FROM rollout_devices WHERE rollout_id = ? AND "
    "position = ? FOR UPDATE";
constexpr const char* kSetNote = "UPDATE rollout_devices SET note = ? WHERE rollout_id = ? AND position = ?";
// rollout_devices.note is VARCHAR(255): at most 255 characters, so at most 255 bytes.
constexpr std::size_t kNoteBytes = 255;
constexpr const char* kSelectPrevious =
    "SELECT previous_document, previous_digest FROM rollout_devices WHERE rollout_id = ? AND position = ?";
// The expected current_batch makes the step happen once: a caller at batch 2 moves it to 3, and
// the same call repeated looks for 2 and matches nothing. A paused rollout is not matched, which
// keeps the next batch from starting.
constexpr const char* kNextBatch =
    "UPDATE rollouts SET current_batch = current_batch + 1, updated_at = NOW(3) "
    "WHERE id = ? AND lease_owner = ? AND lease_expires > UTC_TIMESTAMP(3) AND state = 'running' "
    "AND current_batch = ?";
// Paused rollouts can end too, because the batch under way still finishes during a pause; an
// aborted one matches nothing and keeps its state.
constexpr const char* kEnd =
    "UPDATE rollouts SET state = ?, updated_at = NOW(3) WHERE id = ? AND lease_owner = ? "
    "AND lease_expires > UTC_TIMESTAMP(3) AND state IN ('running', 'paused') AND current_batch = ?";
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

// The pointer leads into row and must not outlive it; nullptr means there is no such column, not
// that it is NULL.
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

// Leading digits are parsed and the rest is ignored. A missing column, text without leading digits
// or a value past 64 bits leaves n at 0, so callers that test for 0 take such a cell as unset.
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
  // Refused instead of keeping the struct's default, which is Running and would let the rollout be
  // driven.
  if (!state) return {{}, Error(fmt::format("rollout {}: unknown state \"{}\"", r.name, text(row, "state")))};
  r.state = *state;
  return {std::move(r), std::nullopt};
}

// One row with an unknown state fails the whole list. A caller thus gets a batch in full or an
// error, never a shortened batch that could look finished.
Result<std::vector<RolloutDevice>> devicesOfRows(const std::vector<db::Row>& rows) {
  std::vector<RolloutDevice> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    RolloutDevice d;
    d.position = static_cast<std::uint32_t>(number(row, "position"));
    d.batch = static_cast<std::uint32_t>(number(row, "batch"));
    d.devId = text(row, "dev_id");
    d.note = text(row, "note");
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

// The first device row's document `index` and its digest, locked until the
// transaction ends.
std::string lockedDocumentSql(std::size_t index) {
  // Document and digest columns are picked by the same index, so they belong together. Only column
  // names from the model are formatted in; the device id stays a bound parameter, passed twice by
  // the callers as exactId needs.
  return fmt::format("SELECT {} AS document, {} AS digest FROM devices WHERE {} ORDER BY id LIMIT 1 FOR UPDATE",
                     model::kDocumentColumns[index], model::kDigestColumns[index], store::exactId("dev_id"));
}

// See kHoldsLease. An empty owner holds no lease and needs none (tarnvalectl).
Result<bool> holdsLease(db::Connection& conn, std::uint64_t rollout, const std::string& owner) {
  if (owner.empty()) return {true, std::nullopt};
  const std::array<db::Param, 2> key{std::to_string(rollout), owner};
  // A locking read sees the latest committed row, not the transaction's earlier snapshot, so a
  // takeover that another instance committed meanwhile is noticed.
  auto rows = conn.rows(kHoldsLease, key);
  if (rows.error) return {false, std::move(rows.error)};
  return {!rows.value.empty(), std::nullopt};
}

db::Param noteParam(const std::string& note) {
  if (note.empty()) return std::nullopt;
  return std::string(utf8Prefix(note, kNoteBytes));
}

}  // namespace

// Takes free and expired leases and renews the owner's own with one UPDATE, then lists what the
// owner holds. The UPDATE locks the rows it changes, so of two instances claiming together the
// second finds the fresh lease and passes over it. With 10 seconds, a lease written at second 0 is
// left alone by others at second 4 and can be taken after second 10 unless renewed.
Result<std::vector<Rollout>> DatabaseRolloutStore::claim(const std::string& owner, unsigned leaseSeconds) {
  std::vector<Rollout> held;
  auto err = pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 4> claim{owner, std::to_string(leaseSeconds), owner, std::to_string(leaseSeconds)};
    if (auto e = conn.execute(kClaim, claim).error) return e;
    // No look at the expiry is needed here: the UPDATE just before gave every active rollout of
    // this owner a fresh one.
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

// Writes the rollout's document for one device and returns the text to push. One transaction reads
// and locks the device's document, writes the new one, marks the device and checks the lease, so
// the saved copy, the written digest and the new document are stored together or not at all. The
// fence must be looked at before the text is used.
Result<PreparedPush> DatabaseRolloutStore::preparePush(const Rollout& rollout, const RolloutDevice& device,
                                                       const std::string& owner) {
  const auto index = model::documentIndex(rollout.docName);
  if (!index) return {{}, Error(fmt::format("rollout document {} has no column", rollout.docName))};
  const std::string name(model::kDocumentNames[*index]);
  PreparedPush prepared;
  auto err = pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    prepared = {};
    db::Transaction tx(conn);
    if (auto e = tx.begin()) return e;
    const std::array<db::Param, 2> dev{device.devId, device.devId};
    // Must come before the write, or the new document would be saved as the previous one. The lock
    // keeps a device report from changing the row in between, and a device without a row ends here
    // with an error before anything is written.
    auto before = conn.firstRow(lockedDocumentSql(*index), dev);
    if (before.error) return before.error;
    const store::DocumentWrites writes{{*index, rollout.document}};
    auto stored = store::writeDocuments(conn, device.devId, writes, history_, clock_.wallNow());
    if (stored.error) return stored.error;
    // The first two values count only while previous_saved is 0. If the device held A and the
    // rollout writes B, the first push saves A; when the push is done again, before holds B, but
    // the row keeps A. The third is the digest that came back from the write, which restore later
    // compares with the device's current one.
    const std::array<db::Param, 5> mark{nullable(before.value, "document"), nullable(before.value, "digest"),
                                        stored.value.ConfigMd5s.at(name), std::to_string(rollout.id),
                                        std::to_string(device.position)};
    if (auto e = conn.execute(kMarkPushing, mark).error) return e;
    auto held = holdsLease(conn, rollout.id, owner);
    if (held.error) return held.error;
    if (!held.value) {
      // Losing the lease is an expected result, not an error: the caller gets LeaseLost and an
      // empty text, which must not be pushed.
      prepared.fence = Fenced::LeaseLost;
      return std::nullopt;  // rolled back
    }
    // What this transaction wrote, whatever a report writes after it.
    prepared.text = stored.value.Configs.at(name);
    return tx.commit();
  });
  if (err) return {{}, std::move(err)};
  return {std::move(prepared), std::nullopt};
}

// Records how a device's push ended. Besides an error there are three results: the row was
// changed, it had an outcome already, or the lease is gone. The last one wins over the other two,
// because the change is then undone.
Result<Fenced> DatabaseRolloutStore::setOutcome(std::uint64_t rollout, std::uint32_t position, DeviceState outcome,
                                                const std::string& note, const std::string& owner) {
  Fenced fenced = Fenced::Written;
  auto err = pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    db::Transaction tx(conn);
    if (auto e = tx.begin()) return e;
    const std::array<db::Param, 4> params{std::string(stateName(outcome)), noteParam(note), std::to_string(rollout),
                                          std::to_string(position)};
    auto changed = conn.execute(kSetOutcome, params);
    if (changed.error) return changed.error;
    auto held = holdsLease(conn, rollout, owner);
    if (held.error) return held.error;
    if (!held.value) {
      fenced = Fenced::LeaseLost;
      return std::nullopt;  // rolled back
    }
    // For a device already 'acknowledged' the UPDATE matches no row and the count is 0, which
    // gives Unchanged; one in 'pushing' gives 1 and Written.
    fenced = changed.value > 0 ? Fenced::Written : Fenced::Unchanged;
    return tx.commit();
  });
  if (err) return {Fenced::Unchanged, std::move(err)};
  return {fenced, std::nullopt};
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

// Puts a failed device's saved copy back unless something newer has replaced the rollout's
// document. The current digest decides: with A saved and B written, a device at B is set back to
// A, one at A needs no write, and one at C keeps C. Each of these three cases leaves a note and
// checks the lease.
Result<Restored> DatabaseRolloutStore::restore(const Rollout& rollout, std::uint32_t position, const std::string& devId,
                                               const std::string& owner) {
  const auto index = model::documentIndex(rollout.docName);
  if (!index) return {{}, Error(fmt::format("rollout document {} has no column", rollout.docName))};
  const std::string name(model::kDocumentNames[*index]);
  Restored restored = Restored::Nothing;
  auto err = pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    restored = Restored::Nothing;
    db::Transaction tx(conn);
    if (auto e = tx.begin()) return e;
    const std::array<db::Param, 2> key{std::to_string(rollout.id), std::to_string(position)};
    auto saved = conn.firstRow(kSelectWritten, key);
    if (saved.error) return saved.error;
    // Never written (it had no row when its push was due, or its push was
    // never prepared): nothing to put back.
    if (number(saved.value, "previous_saved") == 0) return std::nullopt;
    const std::array<db::Param, 2> dev{devId, devId};
    auto current = conn.firstRow(lockedDocumentSql(*index), dev);
    // A missing row is the one expected failure; other errors go to the caller. The early returns
    // have written nothing, so they need no lease check.
    if (current.error && current.error->isNotFound()) return std::nullopt;  // its row is gone
    if (current.error) return current.error;

    const auto previous = nullable(saved.value, "previous_document");
    const std::string stored = text(current.value, "digest");
    // Rows written before the digest of the write was kept: the rollout's own.
    const std::string written = nullable(saved.value, "written_digest").value_or(rollout.digest);
    std::string note;
    // Tested before the written digest: when the saved copy and the new document are the same
    // text, both digests match and no write is needed. A saved NULL is compared as an empty text.
    if (stored == store::md5Hex(previous.value_or(""))) {
      // Put back already (a restore done again), or reported back by the
      // device: the store says again what the device ran before.
      note = fmt::format("saved {} restored", name);
    } else if (stored != written) {
      restored = Restored::Kept;
      note = fmt::format("{} changed after the rollout wrote it; kept, not restored", name);
    } else {
      const store::DocumentWrites writes{{*index, previous}};
      if (auto e = store::writeDocuments(conn, devId, writes, history_, clock_.wallNow()).error) return e;
      restored = Restored::Written;
      note = fmt::format("saved {} restored", name);
    }
    // Written in all three cases, and replaces the note the device had, such as the reason its
    // push failed.
    const std::array<db::Param, 3> noted{noteParam(note), std::to_string(rollout.id), std::to_string(position)};
    if (auto e = conn.execute(kSetNote, noted).error) return e;
    auto held = holdsLease(conn, rollout.id, owner);
    if (held.error) return held.error;
    if (!held.value) {
      restored = Restored::LeaseLost;
      return std::nullopt;  // rolled back
    }
    return tx.commit();
  });
  if (err) return {Restored::Nothing, std::move(err)};
  return {restored, std::nullopt};
}

// Moves the rollout to its next batch or ends it, as the caller's plan says. The lease, state and
// batch are tested by the same UPDATE that changes them, so no explicit transaction or separate
// lock is needed. false without an error means nothing changed: the end was Open, the lease was
// lost, an operator changed the state, or the batch had moved on already.
Result<bool> DatabaseRolloutStore::endBatch(const Rollout& rollout, const std::string& owner, BatchEnd end) {
  if (end == BatchEnd::Open) return {false, std::nullopt};
  std::uint64_t changed = 0;
  auto err = pool_.run(db::Access::Write, [&](db::Connection& conn) -> MaybeError {
    Result<std::uint64_t> done;
    if (end == BatchEnd::NextBatch) {
      const std::array<db::Param, 3> params{std::to_string(rollout.id), owner, std::to_string(rollout.currentBatch)};
      done = conn.execute(kNextBatch, params);
    } else {
      const auto state = end == BatchEnd::Stop ? RolloutState::Stopped : RolloutState::Done;
      const std::array<db::Param, 4> params{std::string(stateName(state)), std::to_string(rollout.id), owner,
                                            std::to_string(rollout.currentBatch)};
      done = conn.execute(kEnd, params);
    }
    if (done.error) return done.error;
    changed = done.value;
    return std::nullopt;
  });
  if (err) return {false, std::move(err)};
  return {changed > 0, std::nullopt};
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
      // Unlike the reads of whole rollouts, the count skips a state name it does not know, so one
      // such row does not cost the caller the other counts.
      if (const auto state = rolloutStateNamed(text(row, "state"))) out.emplace_back(*state, number(row, "n"));
    }
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(out), std::nullopt};
}

Result<Rollout> DatabaseRolloutStore::rollout(std::uint64_t id) {
  Rollout out;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    const std::array<db::Param, 1> key{std::to_string(id)};
    auto row = conn.firstRow(fmt::format("SELECT {} FROM rollouts r WHERE r.id = ?", kRolloutColumns), key);
    if (row.error) return row.error;
    auto r = rolloutOf(row.value);
    if (r.error) return r.error;
    out = std::move(r.value);
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(out), std::nullopt};
}

// Stores a new rollout with its devices in one transaction: a name in use, a busy device or a
// failed insert leaves nothing behind, and no driver can claim a rollout whose devices are only
// partly stored. The order of devIds becomes the position, and with it the order of the batches.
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
    // LAST_INSERT_ID belongs to the connection, so inserts by others do not disturb it; it must be
    // read on conn before another insert there generates an id.
    auto id = conn.firstRow("SELECT LAST_INSERT_ID() AS id", {});
    if (id.error) return id.error;
    const std::string rolloutId = text(id.value, "id");
    // 1200 devices go in as 500, 500 and 200 rows. At four parameters a row a full statement binds
    // 2000, well below the 65535 placeholders a MySQL prepared statement can take.
    for (std::size_t from = 0; from < devIds.size(); from += kChunk) {
      const std::size_t n = std::min(kChunk, devIds.size() - from);
      std::vector<db::Param> params;
      params.reserve(4 * n);
      // i runs over the whole list, not the chunk: the second statement starts at position 500, so
      // positions have no gaps or repeats.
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

// Refuses devices that a running or paused rollout of the same document already covers; two such
// rollouts would overwrite each other's text, and each could save the other's as the previous
// copy. Rollouts of another document or ones that have ended do not count.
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

// Takes the caller's connection, so find and all read the devices within the run they already
// have, without asking the pool for a second connection.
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

// Changes the state only if it is one of from. The UPDATE tests this itself, so a driver ending
// the rollout cannot slip in between the look and the change. From running to paused, a first call
// gives true and a second false; an unknown name gives false too. The lease is not consulted: once
// the state is aborted, the driver's kNextBatch and kEnd match nothing.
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

// Finds the devices whose role cannot stand in a push topic, as pairs of id and the role found.
// Roles are gathered first and judged afterwards along devIds, so the result follows the caller's
// order.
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
      // emplace keeps the role already there, and the rows come by id, so a device's first row
      // decides, the same row whose document preparePush reads.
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

// Collects the ids that have a row and returns the others. Walking devIds for the result keeps the
// caller's order, and an unknown id listed twice is returned twice.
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
