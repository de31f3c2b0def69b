/*
 * Reads a device's rows from config_history and turns them into HistoryEntry values. Both public
 * methods only build SQL text and a matching parameter list; query runs them on a pooled read
 * connection, maps the rows by column name and decides whether an empty answer means no changes or
 * an unknown device. Because every id condition has two placeholders, the parameter lists start
 * with the device id twice, and further values follow in the order of their placeholders.
 */
#include "ctl/config_history.h"

#include <fmt/format.h>
#include <mysqld_error.h>

#include <array>
#include <charconv>

#include "store/exact_id.h"

namespace tarnvale::tools {
namespace {

// The trailing space lets callers append "WHERE" directly. entryOf looks these columns up by name,
// so a column renamed here must be renamed there too.
constexpr const char* kColumns =
    "SELECT id, doc_name, digest_before, digest_after, document, source, changed_at FROM config_history ";
// Ids are exact bytes (store/exact_id.h): each condition binds the id twice.
const std::string kKnownDevice = "SELECT (SELECT COUNT(*) FROM devices WHERE " + store::exactId("dev_id") +
                                 ") + (SELECT COUNT(*) FROM config_history WHERE " + store::exactId("dev_id") + ")";

// The pointer refers into the row and is valid only as long as the row is. nullptr means the
// column is absent, which is different from a present cell holding NULL.
const db::Value* cell(const db::Row& row, std::string_view column) {
  for (const auto& c : row) {
    if (c.name == column) return &c.value;
  }
  return nullptr;
}

std::string text(const db::Row& row, std::string_view column) {
  const auto* v = cell(row, column);
  return v == nullptr ? std::string() : v->data;
}

std::optional<std::string> nullable(const db::Row& row, std::string_view column) {
  const auto* v = cell(row, column);
  if (v == nullptr || v->isNull()) return std::nullopt;
  return v->data;
}

HistoryEntry entryOf(const db::Row& row) {
  HistoryEntry e;
  const std::string id = text(row, "id");
  // from_chars reports failure without throwing, and then the id keeps its default 0.
  std::from_chars(id.data(), id.data() + id.size(), e.id);
  e.docName = text(row, "doc_name");
  e.digestBefore = nullable(row, "digest_before");
  e.digestAfter = text(row, "digest_after");
  e.document = nullable(row, "document");
  e.source = text(row, "source");
  e.changedAt = text(row, "changed_at");
  return e;
}

// A missing table is a set-up step not taken, not a database failure.
Error explain(const Error& err) {
  // The table name is checked as well as the code, so a missing devices table keeps its own error
  // text.
  if (err.code() == ER_NO_SUCH_TABLE && err.text().find("config_history") != std::string::npos) {
    return Error(
        "the database has no table config_history: configuration history is not set up (see \"history\" in the "
        "operations guide)");
  }
  return err;
}

}  // namespace

// Runs one history statement and maps its rows. devId is used only for the check behind an empty
// answer; the statement must already bind it through params.
Result<std::vector<HistoryEntry>> ConfigHistory::query(const std::string& devId, const std::string& sql,
                                                       const std::vector<db::Param>& params) {
  std::vector<HistoryEntry> out;
  auto err = pool_.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    out.clear();
    auto rows = conn.rows(sql, params);
    if (rows.error) return rows.error;
    if (rows.value.empty()) {
      // kKnownDevice holds two exact-id conditions with two placeholders each, hence four copies.
      const std::array<db::Param, 4> key{devId, devId, devId, devId};
      auto known = conn.firstRow(kKnownDevice, key);
      if (known.error) return known.error;
      // The two counts are added, so a device gone from devices but with 5 history rows gives "5"
      // and gets an empty list instead of the error.
      if (known.value.empty() || known.value.front().value.data == "0") {
        return Error(fmt::format("unknown device {}", devId));
      }
    }
    for (const auto& row : rows.value) out.push_back(entryOf(row));
    return std::nullopt;
  });
  if (err) return {{}, explain(*err)};
  return {std::move(out), std::nullopt};
}

Result<std::vector<HistoryEntry>> ConfigHistory::list(const std::string& devId, const HistoryFilter& filter) {
  std::string sql = std::string(kColumns) + "WHERE " + store::exactId("dev_id");
  std::vector<db::Param> params{devId, devId};
  if (!filter.docName.empty()) {
    sql += " AND doc_name = ?";
    params.emplace_back(filter.docName);
  }
  if (filter.since) {
    sql += " AND changed_at >= ?";
    params.emplace_back(db::formatLocalDateTime(*filter.since));
  }
  if (filter.until) {
    sql += " AND changed_at <= ?";
    params.emplace_back(db::formatLocalDateTime(*filter.until));
  }
  // The id settles the order of changes that share the same changed_at.
  sql += " ORDER BY changed_at DESC, id DESC";
  return query(devId, sql, params);
}

Result<std::vector<HistoryEntry>> ConfigHistory::changesUpTo(const std::string& devId, const std::string& docName,
                                                             std::optional<db::TimePoint> at, std::size_t count) {
  std::string sql = std::string(kColumns) + "WHERE " + store::exactId("dev_id") + " AND doc_name = ?";
  std::vector<db::Param> params{devId, devId, docName};
  if (at) {
    sql += " AND changed_at <= ?";
    params.emplace_back(db::formatLocalDateTime(*at));
  }
  // Sorting comes before the limit, so the latest changes are kept: with changes at 10:00, 11:00
  // and 12:00, at 11:30 and count 1, the answer is the one of 11:00.
  sql += fmt::format(" ORDER BY changed_at DESC, id DESC LIMIT {}", count);
  return query(devId, sql, params);
}

}  // namespace tarnvale::tools
