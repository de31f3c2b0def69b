/*
 * Checks in the database that the tables the store reads have the columns it needs, and reports
 * the first mismatch as an error that names the table. Both public checks borrow a pool connection
 * for reading and hand it to one helper, which compares the columns the server reports with the
 * expected list. Extra columns pass.
 */
#include "service/schema.h"

#include <fmt/format.h>
#include <mysqld_error.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "model/boot_msg.h"
#include "model/device.h"

namespace tarnvale::service {
namespace {

struct Table {
  std::string_view name;
  std::vector<std::string_view> columns;
};

// The server describes what `SELECT *` returns, which is what the store reads.
MaybeError checkTable(db::Connection& conn, const Table& table) {
  // LIMIT 0 returns no rows but still the column names, so the size of the table does not matter.
  auto present = conn.columnNames(fmt::format("SELECT * FROM {} LIMIT 0", table.name));
  if (present.error) {
    // The kind of failure is told by the error's text: ER_NO_SUCH_TABLE is 1146, so a missing
    // table must read "Error 1146:" at the start. Other failures keep their own text in the
    // message.
    if (present.error->text().starts_with(fmt::format("Error {}:", ER_NO_SUCH_TABLE))) {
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
  // Kept in a variable so that begin() and end() below come from the same container.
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

}  // namespace tarnvale::service
