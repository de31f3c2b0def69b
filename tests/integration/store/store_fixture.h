#pragma once
// Shared set-up of the store's server tests: one pool opened on the stack's
// MariaDB for the whole test program, the store on it, and empty tables.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "db/pool.h"
#include "db/settings.h"
#include "store/device_store.h"
#include "support/mariadb_admin.h"

namespace tarnvale::testing {

// The stack's database account on the built-in host, port and database.
db::Settings stackDbSettings();

// The test program's pool (opened by StoreTest) and the store on it.
db::Pool& stackPool();
store::DeviceStore& store();

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  MariadbAdmin& admin() { return *admin_; }
  // Inserts a device row with the given columns (values are SQL literals or
  // NULL) and returns its id.
  std::string insertDevice(const std::map<std::string, std::string>& columns);
  // The named columns of the device row `id`, NULL as nullopt.
  std::vector<SqlCell> deviceColumns(const std::string& id, const std::string& columns);

 private:
  std::unique_ptr<MariadbAdmin> admin_;
};

// The server's own MD5 of every document equals its stored digest, for
// every row of devId.
void expectDigestsMatchDocuments(MariadbAdmin& admin, const std::string& devId);

}  // namespace tarnvale::testing
