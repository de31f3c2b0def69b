#include "store/schema.h"

#include <fmt/format.h>
#include <mysqld_error.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "model/boot_msg.h"
#include "model/device.h"

namespace tarnvale::store {
namespace {

struct Table {
  std::string_view name;
  std::vector<std::string_view> columns;
};

bool noSuchTable(const Error& err) { return err.code() == ER_NO_SUCH_TABLE; }

// The server describes what `SELECT *` returns, which is what the store reads.
MaybeError checkTable(db::Connection& conn, const Table& table) {
  auto present = conn.columnNames(fmt::format("SELECT * FROM {} LIMIT 0", table.name));
  if (present.error) {
    if (noSuchTable(*present.error)) {
      return Error(fmt::format("database schema: table {} does not exist", table.name));
    }
    return Error(fmt::format("database schema: table {}: {}", table.name, present.error->text()));
  }
  for (const auto column : table.columns) {
    // Records are filled by exact column name.
    if (std::find(present.value.begin(), present.value.end(), column) == present.value.end()) {
      return Error(fmt::format("database schema: table {} has no column {}", table.name, column));
    }
  }
  return std::nullopt;
}

}  // namespace

MaybeError checkSchema(db::Pool& pool) {
  const auto bootColumns = model::BootMsg::Columns();
  const Table tables[] = {
      {"devices", model::Device::Columns()},
      {"boot_msgs", {bootColumns.begin(), bootColumns.end()}},
  };
  return pool.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    for (const auto& table : tables) {
      if (auto err = checkTable(conn, table)) return err;
    }
    return std::nullopt;
  });
}

MaybeError checkHistorySchema(db::Pool& pool) {
  const Table history{
      "config_history",
      {"id", "dev_id", "doc_name", "digest_before", "digest_after", "document", "source", "changed_at"}};
  return pool.run(db::Access::Read, [&](db::Connection& conn) { return checkTable(conn, history); });
}

Result<bool> checkRolloutSchema(db::Pool& pool) {
  const Table tables[] = {
      {"rollouts",
       {"id", "name", "doc_name", "document", "digest", "batch_size", "max_failures", "restore_failed", "state",
        "current_batch", "lease_owner", "lease_expires", "created_at", "updated_at"}},
      {"rollout_devices",
       {"rollout_id", "position", "batch", "dev_id", "state", "previous_document", "previous_digest",
        "previous_saved"}},
  };
  bool present = true;
  auto err = pool.run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    auto probe = conn.columnNames("SELECT * FROM rollouts LIMIT 0");
    if (probe.error && noSuchTable(*probe.error)) {
      present = false;
      return std::nullopt;
    }
    for (const auto& table : tables) {
      if (auto e = checkTable(conn, table)) return e;
    }
    return std::nullopt;
  });
  if (err) return {false, std::move(err)};
  return {present, std::nullopt};
}

}  // namespace tarnvale::store
