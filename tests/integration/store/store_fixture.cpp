/*
 * Tests share one lazily built pool and a store on it that records no history. The pool is opened
 * per suite, then each test empties the device and boot tables. Helpers plant and read rows
 * through the admin object, bypassing the store under test.
 */
#include "store_fixture.h"

#include <fmt/format.h>

#include "config/builtin.h"
#include "db/database.h"
#include "model/documents.h"
#include "support/test_env.h"

namespace tarnvale::testing {

db::Settings stackDbSettings() {
  db::Settings s;
  s.user = env("TARNVALE_TEST_DB_USER");
  s.password = env("TARNVALE_TEST_DB_PASS");
  s.host = std::string(config::kDbHost);
  s.port = config::kDbPort;
  s.database = std::string(config::kDbName);
  return s;
}

db::Pool& stackPool() {
  static db::Pool pool(systemClock());
  return pool;
}

store::DeviceStore& store() {
  static store::DeviceStore theStore(stackPool(), {}, systemClock());
  return theStore;
}

void StoreTest::SetUpTestSuite() {
  const auto err = db::Open(stackPool(), stackDbSettings());
  ASSERT_FALSE(err) << err->text();
}

void StoreTest::SetUp() {
  // Derived fixtures must run this SetUp first, since admin() dereferences the pointer set here.
  admin_ = std::make_unique<MariadbAdmin>();
  admin_->exec("DELETE FROM devices");
  admin_->exec("DELETE FROM boot_msgs");
}

std::string StoreTest::insertDevice(const std::map<std::string, std::string>& columns) {
  std::string names, values;
  for (const auto& [name, value] : columns) {
    // Values go in unquoted, so text needs its own quotes: dev_id with 'H-1' gives (dev_id) VALUES
    // ('H-1').
    names += (names.empty() ? "" : ", ") + name;
    values += (values.empty() ? "" : ", ") + value;
  }
  admin_->exec(fmt::format("INSERT INTO devices ({}) VALUES ({})", names, values));
  // LAST_INSERT_ID() is kept per session, so it must be asked where the INSERT ran.
  return admin_->scalar("SELECT LAST_INSERT_ID()").value();
}

std::vector<SqlCell> StoreTest::deviceColumns(const std::string& id, const std::string& columns) {
  auto rows = admin_->query(fmt::format("SELECT {} FROM devices WHERE id = {}", columns, id));
  if (rows.size() != 1) ADD_FAILURE() << "no device row " << id;
  return rows.empty() ? std::vector<SqlCell>{} : rows.front();
}

void expectDigestsMatchDocuments(MariadbAdmin& admin, const std::string& devId) {
  std::string checks;
  for (std::size_t i = 0; i < model::kDocumentColumns.size(); ++i) {
    // A NULL document counts as empty text, but a NULL digest becomes '', which no MD5 equals, so
    // it fails.
    checks += fmt::format("{}MD5(COALESCE({}, '')) = COALESCE({}, '')", i ? ", " : "", model::kDocumentColumns[i],
                          model::kDigestColumns[i]);
  }
  const auto rows = admin.query(fmt::format("SELECT {} FROM devices WHERE dev_id = {}", checks, admin.quote(devId)));
  // Without this, an unknown devId would pass with nothing compared.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      EXPECT_EQ(row[i], "1") << "digest of " << model::kDocumentColumns[i] << " does not match its document";
    }
  }
}

}  // namespace tarnvale::testing
