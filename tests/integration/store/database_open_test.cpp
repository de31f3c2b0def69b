// Opening the database and the database layer's diagnostics on standard
// output: failed opens, failed and slow statements, never a password.
#include <gtest/gtest.h>

#include <array>

#include "config/config.h"
#include "db/database.h"
#include "db/pool.h"
#include "store/db.h"
#include "store_fixture.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Each case copies the working stack settings and spoils one field, so the error it gets can only
// come from that field. Both the returned error and the printed report must carry the expected
// text.
TEST(DatabaseOpen, FailuresAreReturnedAndReportedWithoutThePassword) {
  const std::string realPassword = env("TARNVALE_TEST_DB_PASS");
  struct Case {
    const char* what;
    db::Settings settings;
    const char* expected;  // part of the error text
  };
  auto wrongPassword = stackDbSettings();
  wrongPassword.password = "not-the-password-Zq81";
  auto wrongUser = stackDbSettings();
  wrongUser.user = "nobody";
  auto wrongPort = stackDbSettings();
  // Nothing is expected to listen on port 1, so the connection itself fails with a client error
  // and the server never judges the login.
  wrongPort.port = 1;
  auto wrongDatabase = stackDbSettings();
  // The user and password are still right here. The expected 1044 is the server denying this
  // account access to that database, which it answers in place of "unknown database".
  wrongDatabase.database = "missing_db";
  const Case cases[] = {
      {"password", wrongPassword, "Access denied"},
      {"user", wrongUser, "Access denied"},
      {"port", wrongPort, "Error 2002"},
      {"database", wrongDatabase, "Error 1044"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture ends before the first assertion, so a failure message of the test itself is not
    // swallowed and the text holds no more than this one open printed.
    CaptureStdout();
    db::Pool pool(systemClock());
    const auto err = db::Open(pool, c.settings);
    const std::string out = GetCapturedStdout();
    ASSERT_TRUE(err);
    EXPECT_NE(err->text().find(c.expected), std::string::npos) << err->text();
    EXPECT_NE(out.find("open " + c.settings.user + "@127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    // In the password case the two strings differ, in the others they are the same. The real
    // password must not be empty: an empty string is found at position 0 of every text and would
    // fail the check.
    for (const auto& secret : {c.settings.password, realPassword}) {
      EXPECT_EQ(err->text().find(secret), std::string::npos);
      EXPECT_EQ(out.find(secret), std::string::npos);
    }
  }
}

TEST(DatabaseOpen, TheRightAccountOpensSilently) {
  db::Pool pool(systemClock());
  // A successful open must print nothing, and it leaves one connection in the pool.
  CaptureStdout();
  const auto err = db::Open(pool, stackDbSettings());
  EXPECT_EQ(GetCapturedStdout(), "");
  ASSERT_FALSE(err) << err->text();
  EXPECT_EQ(pool.openCount(), 1u) << "the verified connection is kept";
}

TEST(DatabaseOpen, ARefusedPasswordIsTold) {
  db::Pool pool(systemClock());
  auto settings = stackDbSettings();
  settings.password = "wrong";
  CaptureStdout();
  const auto err = db::Open(pool, settings);
  // The captured text is dropped. The capture just keeps the expected failure report out of the
  // test's own output.
  GetCapturedStdout();
  ASSERT_TRUE(err);
  // The server words it this way when the client did send a password, so this tells a refused
  // password from one that never reached the server.
  EXPECT_NE(err->text().find("using password: YES"), std::string::npos) << err->text();
}

TEST_F(StoreTest, SessionsUseUtf8mb4AndTheHostTimeZone) {
  db::Row row;
  // The row leaves through the captured variable because run hands back only the error.
  const auto err = stackPool().run(db::Access::Read, [&](db::Connection& conn) -> MaybeError {
    auto r = conn.firstRow("SELECT @@character_set_client, @@character_set_connection, @@session.time_zone", {});
    row = std::move(r.value);
    return r.error;
  });
  ASSERT_FALSE(err) << err->text();
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row[0].value.data, "utf8mb4");
  EXPECT_EQ(row[1].value.data, "utf8mb4");
  // SYSTEM means that the session follows the time zone of the server's host.
  EXPECT_EQ(row[2].value.data, "SYSTEM");
}

TEST_F(StoreTest, FailedAndSlowStatementsAreReportedOnStandardOutput) {
  insertDevice({{"dev_id", "'S-1'"}});
  CaptureStdout();
  ASSERT_FALSE(store().GetDeviceByDevId("S-1").error);
  EXPECT_EQ(GetCapturedStdout(), "");  // a good, quick statement says nothing

  // A missing row is no error to the caller of GetDeviceByDevId, yet the database layer still
  // reports it, with the statement's placeholder in place of the id.
  CaptureStdout();
  ASSERT_FALSE(store().GetDeviceByDevId("S-404").error);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("[db] error: record not found"), std::string::npos) << out;
  EXPECT_NE(out.find("SELECT * FROM devices WHERE dev_id = ?"), std::string::npos) << out;
  EXPECT_EQ(out.find("S-404"), std::string::npos) << "parameter values stay out of the report";

  CaptureStdout();
  // The query sleeps 300 ms, so this holds only while the slow limit of the pool lies below that.
  // The statement succeeds: slow is reported without an error.
  const auto err = stackPool().run(db::Access::Read, [](db::Connection& conn) -> MaybeError {
    return conn.firstRow("SELECT SLEEP(0.3)", {}).error;
  });
  out = GetCapturedStdout();
  ASSERT_FALSE(err) << err->text();
  EXPECT_NE(out.find("[db] slow statement"), std::string::npos) << out;
  EXPECT_NE(out.find("SELECT SLEEP(0.3)"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarnvale::testing
