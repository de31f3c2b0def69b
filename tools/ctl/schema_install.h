#pragma once
// `tarnvalectl schema install`: creates the tables of deploy/schema.sql that
// the database lacks, leaves those it has alone, then checks what the
// service checks at start-up (every table and column it uses).
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "db/pool.h"

namespace tarnvale::tools {

struct SchemaStatement {
  std::string table;  // the table a CREATE TABLE statement makes
  std::string sql;
};

// The CREATE TABLE statements of a schema script, comments removed. Other
// statements are an error: the script is trusted to hold only those.
Result<std::vector<SchemaStatement>> schemaStatements(std::string_view script);

// One line per table: "created table T" or "table T exists".
Result<std::vector<std::string>> installSchema(db::Pool& pool, std::string_view script);

// What the service checks at start-up, once the tables are there: an
// error names a table or column the service would miss. A table the
// account may not read is left unchecked, with a line
// "table T not checked: …" each.
Result<std::vector<std::string>> checkInstalled(db::Pool& pool);

}  // namespace tarnvale::tools
