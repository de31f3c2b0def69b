#include "store/schema.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mysqld_error.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "model/boot_msg.h"
#include "model/device.h"
#include "store/grant_statement.h"

namespace tarnvale::store {
namespace {

struct Table {
  std::string_view name;
  // What the service's own statements need there.
  std::string_view privileges;
  std::vector<std::string_view> columns;
};

std::vector<Table> tablesOf(Feature feature) {
  switch (feature) {
    case Feature::Devices: {
      const auto bootColumns = model::BootMsg::Columns();
      return {{"devices", "SELECT, INSERT, UPDATE", model::Device::Columns()},
              {"boot_msgs", "SELECT, INSERT, UPDATE", {bootColumns.begin(), bootColumns.end()}}};
    }
    case Feature::History:
      // The pruner's DELETE selects by changed_at.
      return {{"config_history",
               "SELECT, INSERT, DELETE",
               {"id", "dev_id", "doc_name", "digest_before", "digest_after", "document", "source", "changed_at"}}};
    case Feature::Rollouts:
      // The driver claims and ends rollouts and records each device's
      // outcome; tarnvalectl inserts them.
      return {{"rollouts",
               "SELECT, UPDATE",
               {"id", "name", "doc_name", "document", "digest", "batch_size", "max_failures", "restore_failed", "state",
                "current_batch", "lease_owner", "lease_expires", "created_at", "updated_at"}},
              {"rollout_devices",
               "SELECT, UPDATE",
               {"rollout_id", "position", "batch", "dev_id", "state", "previous_document", "previous_digest",
                "previous_saved", "written_digest", "note"}}};
  }
  return {};
}

enum class Found { Usable, Missing, NotGranted, Outdated };

struct Probe {
  Found found = Found::Usable;
  std::string missingColumn;  // Outdated
};

// MySQL answers "command denied" (1142, or 1143 for a column) for a table
// the account holds no grant on, whether or not the table exists.
bool notGranted(const Error& err) {
  return err.code() == ER_TABLEACCESS_DENIED_ERROR || err.code() == ER_COLUMNACCESS_DENIED_ERROR;
}

// The server describes what `SELECT *` returns, which is what the store reads.
Result<Probe> probe(db::Connection& conn, const Table& table) {
  auto present = conn.columnNames(fmt::format("SELECT * FROM {} LIMIT 0", table.name));
  if (present.error) {
    if (present.error->code() == ER_NO_SUCH_TABLE) return {{Found::Missing, {}}, std::nullopt};
    if (notGranted(*present.error)) return {{Found::NotGranted, {}}, std::nullopt};
    return {{}, Error(fmt::format("database schema: table {}: {}", table.name, present.error->text()))};
  }
  for (const auto column : table.columns) {
    // Records are filled by exact column name.
    if (std::find(present.value.begin(), present.value.end(), column) == present.value.end()) {
      return {{Found::Outdated, std::string(column)}, std::nullopt};
    }
  }
  return {{Found::Usable, {}}, std::nullopt};
}

// The grants are for the account the server matched, in the database the
// connection uses, so that the operator can paste them as they stand.
Result<std::string> adviceFor(db::Connection& conn, const std::vector<const Table*>& tables) {
  auto who = conn.firstRow("SELECT CURRENT_USER() AS account, DATABASE() AS name", {});
  if (who.error) return {{}, Error(fmt::format("database schema: {}", who.error->text()))};
  if (who.value.size() != 2) return {{}, Error("database schema: no answer naming the account")};
  const std::string& account = who.value[0].value.data;
  const std::string& database = who.value[1].value.data;
  std::vector<std::string> names;
  std::vector<std::string> grants;
  for (const Table* t : tables) {
    names.emplace_back(t->name);
    grants.push_back(grantStatement(t->privileges, database, t->name, account));
  }
  const bool one = tables.size() == 1;
  return {fmt::format("the database account has no grant on table{} {} (or {} not exist: tarnvalectl schema install "
                      "creates {}); add: {}",
                      one ? "" : "s", fmt::join(names, ", "), one ? "it does" : "they do", one ? "it" : "them",
                      fmt::join(grants, "; ")),
          std::nullopt};
}

// A feature the service cannot run without: anything but usable ends
// start-up.
MaybeError require(db::Pool& pool, Feature feature) {
  auto found = findTables(pool, feature);
  if (found.error) return found.error;
  switch (found.value.state) {
    case FeatureTables::State::Usable: return std::nullopt;
    case FeatureTables::State::Missing:
      return Error(fmt::format("database schema: table {} does not exist", found.value.tables.front()));
    case FeatureTables::State::NotGranted: return Error("database schema: " + found.value.advice);
    case FeatureTables::State::Outdated: return Error(found.value.advice);
  }
  return std::nullopt;
}

}  // namespace

Result<FeatureTables> findTables(db::Pool& pool, Feature feature) {
  const std::vector<Table> tables = tablesOf(feature);
  FeatureTables found;
  auto err = pool.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    found = {};
    std::vector<const Table*> ungranted;
    bool usableBefore = false;
    for (const auto& table : tables) {
      auto probed = probe(conn, table);
      if (probed.error) return probed.error;
      switch (probed.value.found) {
        case Found::Usable: usableBefore = true; break;
        case Found::Outdated:
          found.state = FeatureTables::State::Outdated;
          found.tables = {std::string(table.name)};
          found.advice =
              fmt::format("database schema: table {} has no column {}", table.name, probed.value.missingColumn);
          return std::nullopt;
        case Found::NotGranted: ungranted.push_back(&table); break;
        case Found::Missing:
          // Beside a table the account may not read, which may be missing
          // as well, a missing one is one more to create and grant.
          if (!ungranted.empty()) {
            ungranted.push_back(&table);
            break;
          }
          // Half of a feature's tables: made by hand, or a failed install.
          if (usableBefore) return Error(fmt::format("database schema: table {} does not exist", table.name));
          found.state = FeatureTables::State::Missing;
          found.tables = {std::string(table.name)};
          return std::nullopt;
      }
    }
    if (ungranted.empty()) return std::nullopt;
    auto advice = adviceFor(conn, ungranted);
    if (advice.error) return advice.error;
    found.state = FeatureTables::State::NotGranted;
    for (const Table* t : ungranted) found.tables.emplace_back(t->name);
    found.advice = std::move(advice.value);
    return std::nullopt;
  });
  if (err) return {{}, std::move(err)};
  return {std::move(found), std::nullopt};
}

MaybeError checkSchema(db::Pool& pool) { return require(pool, Feature::Devices); }

MaybeError checkHistorySchema(db::Pool& pool) { return require(pool, Feature::History); }

}  // namespace tarnvale::store
