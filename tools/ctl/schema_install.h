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

// One column of a CREATE TABLE statement: its name and its definition as
// written there ("note VARCHAR(255) NULL DEFAULT NULL").
struct ColumnDefinition {
  std::string name;
  std::string definition;
};

// The columns a CREATE TABLE statement defines, in order (keys left out).
std::vector<ColumnDefinition> columnDefinitions(std::string_view createTable);

// The CREATE TABLE statements of a schema script, comments removed. Other
// statements are an error: the script is trusted to hold only those.
Result<std::vector<SchemaStatement>> schemaStatements(std::string_view script);

// One line per table: "created table T" or "table T exists", and for a
// table that exists, one line per column a later version added that it
// lacked, added where the statement has it: "table T: added column C".
// Columns of a table the account cannot see are left alone (checkInstalled
// says so).
Result<std::vector<std::string>> installSchema(db::Pool& pool, std::string_view script);

// What the service checks at start-up, once the tables are there: an
// error names a table or column the service would miss. A table the
// account may not read is left unchecked, with a line
// "table T not checked: …" each.
Result<std::vector<std::string>> checkInstalled(db::Pool& pool);

}  // namespace tarnvale::tools
