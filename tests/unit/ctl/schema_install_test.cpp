// The statements `tarnvalectl schema install` takes from deploy/schema.sql.
#include "ctl/schema_install.h"

#include <gtest/gtest.h>

#include "ctl/schema_sql.h"

namespace tarnvale::tools {
namespace {

// The tables are checked by index, so this also fixes their order: each statement comes out in the
// place it has in the script.
TEST(SchemaStatements, TheShippedSchemaIsThreeTables) {
  auto statements = schemaStatements(kSchemaSql);
  ASSERT_FALSE(statements.error) << statements.error->text();
  ASSERT_EQ(statements.value.size(), 3U);
  EXPECT_EQ(statements.value[0].table, "devices");
  EXPECT_EQ(statements.value[1].table, "boot_msgs");
  EXPECT_EQ(statements.value[2].table, "config_history");
  for (const auto& s : statements.value) {
    // rfind with position 0 can match only at the start of the string, so a result of 0 means the
    // statement begins with this prefix; find would also accept it further in.
    EXPECT_EQ(s.sql.rfind("CREATE TABLE IF NOT EXISTS ", 0), 0U) << s.sql;
    EXPECT_EQ(s.sql.find("--"), std::string::npos) << s.sql;
    EXPECT_EQ(s.sql.find(';'), std::string::npos) << s.sql;
  }
  // The two spaces before the type are those of the script: comments and the closing semicolon are
  // taken off, but the spacing inside a statement is kept.
  EXPECT_NE(statements.value[0].sql.find("firewall_md5  VARCHAR(64)"), std::string::npos);
}

// What schema install adds to a table made by an earlier version: the
// columns of its statement, keys left out.
TEST(SchemaStatements, ColumnsAreTakenFromTheStatementWithoutItsKeys) {
  auto statements = schemaStatements(kRolloutSchemaSql);
  ASSERT_FALSE(statements.error) << statements.error->text();
  ASSERT_EQ(statements.value.size(), 2U);
  const auto columns = columnDefinitions(statements.value[1].sql);
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"rollout_id", "position", "batch", "dev_id", "state", "previous_document",
                                             "previous_digest", "previous_saved", "written_digest", "note"}));
  EXPECT_EQ(columns.back().definition, "note               VARCHAR(255) NULL DEFAULT NULL");
  // The three key forms, PRIMARY KEY, UNIQUE KEY and KEY, are dropped, and the comma that ended
  // the column's line is not part of its definition.
  const auto few = columnDefinitions(
      "CREATE TABLE IF NOT EXISTS t (\n  a INT NOT NULL,\n  PRIMARY KEY (a),\n"
      "  UNIQUE KEY u (a),\n  KEY k (a)\n)");
  ASSERT_EQ(few.size(), 1U);
  EXPECT_EQ(few[0].definition, "a INT NOT NULL");
}

TEST(SchemaStatements, AnythingButCreateTableIsRefused) {
  // The last script starts with an accepted statement, yet the DELETE after it, which has no
  // closing semicolon, makes the whole script an error.
  for (const char* script : {"DROP TABLE devices;", "CREATE TABLE devices (id INT);",
                             "CREATE TABLE IF NOT EXISTS t (a INT); DELETE FROM t"}) {
    SCOPED_TRACE(script);
    EXPECT_TRUE(schemaStatements(script).error);
  }
  // The semicolon inside the comment must not end a statement, or " here" would be read as one and
  // refused. A script without statements is a success with an empty list.
  auto commented = schemaStatements("-- only a comment; here\n\n");
  ASSERT_FALSE(commented.error);
  EXPECT_TRUE(commented.value.empty());
}

}  // namespace
}  // namespace tarnvale::tools
