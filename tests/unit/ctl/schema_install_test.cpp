// The statements `tarnvalectl schema install` takes from deploy/schema.sql.
#include "ctl/schema_install.h"

#include <gtest/gtest.h>

#include "ctl/schema_sql.h"

namespace tarnvale::tools {
namespace {

TEST(SchemaStatements, TheShippedSchemaIsThreeTables) {
  auto statements = schemaStatements(kSchemaSql);
  ASSERT_FALSE(statements.error) << statements.error->text();
  ASSERT_EQ(statements.value.size(), 3U);
  EXPECT_EQ(statements.value[0].table, "devices");
  EXPECT_EQ(statements.value[1].table, "boot_msgs");
  EXPECT_EQ(statements.value[2].table, "config_history");
  for (const auto& s : statements.value) {
    EXPECT_EQ(s.sql.rfind("CREATE TABLE IF NOT EXISTS ", 0), 0U) << s.sql;
    EXPECT_EQ(s.sql.find("--"), std::string::npos) << s.sql;
    EXPECT_EQ(s.sql.find(';'), std::string::npos) << s.sql;
  }
  EXPECT_NE(statements.value[0].sql.find("firewall_md5  VARCHAR(64)"), std::string::npos);
}

TEST(SchemaStatements, AnythingButCreateTableIsRefused) {
  for (const char* script : {"DROP TABLE devices;", "CREATE TABLE devices (id INT);",
                             "CREATE TABLE IF NOT EXISTS t (a INT); DELETE FROM t"}) {
    SCOPED_TRACE(script);
    EXPECT_TRUE(schemaStatements(script).error);
  }
  auto commented = schemaStatements("-- only a comment; here\n\n");
  ASSERT_FALSE(commented.error);
  EXPECT_TRUE(commented.value.empty());
}

}  // namespace
}  // namespace tarnvale::tools
