// Configuration history against the stack's MariaDB: rows written in the
// configuration write's own transaction, none when nothing changed or
// history is off, and retention that deletes only what is past its days.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "db/datetime.h"
#include "store/digest.h"
#include "store/history_pruner.h"
#include "store/schema.h"
#include "store_fixture.h"

namespace tarnvale::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A fixed "now" for the rows and the pruner; far from any real date.
db::TimePoint fakeNow() { return db::parseLocalDateTime("2031-03-14 12:00:00").value; }

// The machine's monotonic time, and fakeNow() as the wall time of rows.
class FakeNowClock final : public SystemClock {
 public:
  wall_time_point wallNow() const override { return fakeNow(); }
};

store::DeviceStore& historyStore() {
  static const FakeNowClock clock;
  static store::DeviceStore s(stackPool(), store::HistoryRecording{true, "report"}, clock);
  return s;
}

class HistoryTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    admin().exec("DELETE FROM config_history");
  }
  SqlRows historyRows(const std::string& devId) {
    return admin().query(
        fmt::format("SELECT doc_name, digest_before, digest_after, document, source, changed_at FROM config_history "
                    "WHERE dev_id = {} ORDER BY id",
                    admin().quote(devId)));
  }
  std::string historyCount() { return admin().scalar("SELECT COUNT(*) FROM config_history").value(); }
};

TEST_F(HistoryTest, ThreeReportsTwoDifferentGiveTwoRows) {
  insertDevice({{"dev_id", "'H-1'"}, {"apply_from", "'cloud'"}});
  const std::string a = R"({"routes":[1]})", b = R"({"routes":[1,2]})";
  for (const auto& doc : {a, b, b}) {
    ASSERT_FALSE(historyStore().UpdateConfigsByDevID("H-1", {{"fib.json", json(doc)}}));
  }
  const auto rows = historyRows("H-1");
  ASSERT_EQ(rows.size(), 2U);
  const SqlRows want = {
      {"fib.json", std::nullopt, store::md5Hex(a), a, "report", "2031-03-14 12:00:00.000"},
      {"fib.json", store::md5Hex(a), store::md5Hex(b), b, "report", "2031-03-14 12:00:00.000"},
  };
  EXPECT_EQ(rows, want);
  // The newest row agrees with the device row.
  EXPECT_EQ(admin().scalar("SELECT fib_md5 FROM devices WHERE dev_id = 'H-1'"), store::md5Hex(b));
  expectDigestsMatchDocuments(admin(), "H-1");
}

TEST_F(HistoryTest, OneReportRecordsEachDocumentItChanged) {
  insertDevice({{"dev_id", "'H-2'"}, {"nat", "'[0]'"}, {"nat_md5", fmt::format("'{}'", store::md5Hex("[0]"))}});
  // nat unchanged, fib and firewall new, kel cleared while it had no content.
  ASSERT_FALSE(historyStore().UpdateConfigsByDevID(
      "H-2", {{"fib.json", json("[1]")}, {"nat.json", json("[0]")}, {"firewall.json", json("{}")}, {"kel", json()}}));
  const auto rows = admin().query(
      "SELECT doc_name, digest_before, digest_after, document FROM config_history WHERE dev_id = 'H-2' ORDER BY "
      "doc_name");
  const SqlRows want = {
      {"fib.json", std::nullopt, store::md5Hex("[1]"), "[1]"},
      {"firewall.json", std::nullopt, store::md5Hex("{}"), "{}"},
  };
  EXPECT_EQ(rows, want);
  // Clearing a document is a change too; the row holds no document.
  ASSERT_FALSE(historyStore().UpdateConfigsByDevID("H-2", {{"nat.json", json()}}));
  const SqlRows cleared = {{store::md5Hex("[0]"), store::md5Hex(""), std::nullopt}};
  EXPECT_EQ(admin().query("SELECT digest_before, digest_after, document FROM config_history "
                          "WHERE dev_id = 'H-2' AND doc_name = 'nat.json'"),
            cleared);
}

// A write that fails at any step leaves no history row: the rows share the
// transaction of the documents and their digests.
TEST_F(HistoryTest, AFailedWriteLeavesNoHistoryRow) {
  struct Case {
    const char* what;
    const char* breakIt;  // run before the write
    const char* repair;   // run after it
    std::map<std::string, json> configs;
  };
  const Case cases[] = {
      {"document refused", "", "", {{"fib.json", json("{not json")}}},
      {"digest write refused (after the history row)",
       "ALTER TABLE devices MODIFY fib_md5 VARCHAR(8) NULL",
       "ALTER TABLE devices MODIFY fib_md5 VARCHAR(64) NULL DEFAULT NULL",
       {{"fib.json", json("[2]")}}},
      {"history row refused",
       "ALTER TABLE config_history MODIFY source VARCHAR(2) NOT NULL",
       "ALTER TABLE config_history MODIFY source VARCHAR(64) NOT NULL",
       {{"fib.json", json("[3]")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    admin().exec("DELETE FROM devices");
    const auto id = insertDevice({{"dev_id", "'H-3'"}, {"fib", "'[0]'"}, {"fib_md5", "'old'"}});
    const auto before = deviceColumns(id, "*");
    if (*c.breakIt) admin().exec(c.breakIt);
    const auto err = historyStore().UpdateConfigsByDevID("H-3", c.configs);
    if (*c.repair) admin().exec(c.repair);
    EXPECT_TRUE(err);
    EXPECT_EQ(deviceColumns(id, "*"), before);
    EXPECT_EQ(historyCount(), "0");
  }
}

TEST_F(HistoryTest, HistoryOffWritesNoRowAndNeedsNoTable) {
  insertDevice({{"dev_id", "'H-4'"}});
  ASSERT_FALSE(store().UpdateConfigsByDevID("H-4", {{"fib.json", json("[1]")}}));
  EXPECT_EQ(historyCount(), "0");

  admin().exec("RENAME TABLE config_history TO config_history_away");
  const auto offWrite = store().UpdateConfigsByDevID("H-4", {{"fib.json", json("[2]")}});
  const auto schema = store::checkSchema(stackPool());
  const auto historySchema = store::checkHistorySchema(stackPool());
  const auto onWrite = historyStore().UpdateConfigsByDevID("H-4", {{"fib.json", json("[3]")}});
  admin().exec("RENAME TABLE config_history_away TO config_history");

  EXPECT_FALSE(offWrite) << offWrite->text();
  EXPECT_FALSE(schema) << schema->text();
  ASSERT_TRUE(historySchema);
  EXPECT_EQ(historySchema->text(), "database schema: table config_history does not exist");
  // With history on and the table gone, the write fails whole.
  EXPECT_TRUE(onWrite);
  EXPECT_EQ(admin().scalar("SELECT fib FROM devices WHERE dev_id = 'H-4'"), "[2]");
  EXPECT_FALSE(store::checkHistorySchema(stackPool()));
}

// ---- retention --------------------------------------------------------------

class RetentionTest : public HistoryTest {
 protected:
  // A row changed `age` before fakeNow().
  void insertAged(const std::string& devId, std::chrono::milliseconds age) {
    admin().exec(
        fmt::format("INSERT INTO config_history (dev_id, doc_name, digest_after, source, changed_at) "
                    "VALUES ({}, 'fib.json', 'd', 'report', '{}')",
                    admin().quote(devId), db::formatLocalDateTime(fakeNow() - age)));
  }
  static store::PruneSettings settings() {
    store::PruneSettings s;
    s.keepDays = 30;
    s.batchRows = 3;  // several batches in one round
    s.batchPause = 0ms;
    s.interval = 50ms;
    return s;
  }
  FakeNowClock clock_;  // real pauses between rounds; the cut-off from fakeNow()
};

TEST_F(RetentionTest, RowsPastTheirDaysGoAndTheRestStay) {
  const auto day = std::chrono::days(1);
  for (int i = 0; i < 7; ++i) insertAged("old", 30 * day + std::chrono::hours(1 + i));
  insertAged("old", 400 * day);
  for (const auto age : {std::chrono::milliseconds(0), std::chrono::milliseconds(29 * day),
                         std::chrono::milliseconds(30 * day - std::chrono::minutes(1))}) {
    insertAged("young", age);
  }
  store::HistoryPruner pruner(stackDbSettings(), settings(), clock_);
  const auto round = pruner.pruneOnce();
  ASSERT_FALSE(round.error) << round.error->text();
  EXPECT_TRUE(round.value.locked);
  EXPECT_EQ(round.value.deleted, 8U);
  EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'old'"), "0");
  EXPECT_EQ(admin().scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'young'"), "3");

  const auto again = pruner.pruneOnce();
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.value.deleted, 0U);
}

TEST_F(RetentionTest, OnlyTheHolderOfTheLockPrunes) {
  insertAged("old", std::chrono::days(31));
  // Another instance prunes: it holds the lock on its own session.
  admin().exec("DO GET_LOCK('tarnvale.history.prune', 0)");
  store::HistoryPruner pruner(stackDbSettings(), settings(), clock_);
  const auto held = pruner.pruneOnce();
  ASSERT_FALSE(held.error) << held.error->text();
  EXPECT_FALSE(held.value.locked);
  EXPECT_EQ(historyCount(), "1");

  admin().exec("DO RELEASE_LOCK('tarnvale.history.prune')");
  const auto free = pruner.pruneOnce();
  ASSERT_FALSE(free.error);
  EXPECT_TRUE(free.value.locked);
  EXPECT_EQ(historyCount(), "0");
}

TEST_F(RetentionTest, TheThreadPrunesUntilStopped) {
  store::HistoryPruner pruner(stackDbSettings(), settings(), clock_);
  pruner.start();
  for (int i = 0; i < 5; ++i) insertAged("old", std::chrono::days(31 + i));
  insertAged("young", std::chrono::days(1));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (historyCount() != "1" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  pruner.stop();
  EXPECT_EQ(historyCount(), "1");
  EXPECT_EQ(admin().scalar("SELECT dev_id FROM config_history"), "young");
}

}  // namespace
}  // namespace tarnvale::testing
