// Configuration history end to end: the real service with history on stores
// a row per changed document of a device's reports, and tarnvalectl shows,
// dates and diffs them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "store/digest.h"
#include "support/test_env.h"
#include "tool_process.h"

namespace tarnvale::testing {
namespace {

class HistoryCtl : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    extraConfig_ = R"("history":{"keepDays":30})";
    ServiceTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ServiceTest::TearDownTestSuite();
    extraConfig_.clear();
  }
  void SetUp() override {
    ServiceTest::SetUp();
    db_->exec("DELETE FROM config_history");
  }
  void reportFib(const std::string& devId, const std::string& fib) {
    const nlohmann::json payload{
        {"uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
        {"cmd", "config"},
        {"data", {{"configs", nlohmann::json::array({{{"name", "fib.json"}, {"content", fib}}})}}}};
    device_->publish(fmt::format("local/devid/{}/report/config", devId), payload.dump(), 1);
  }
};

std::vector<std::string> splitLinesForTest(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    lines.push_back(text.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

ToolRun ctl(const std::vector<std::string>& args) { return runTool("TARNVALE_CTL", args, std::chrono::seconds(30)); }

TEST_F(HistoryCtl, ReportsBecomeHistoryThatTheToolShowsAndDiffs) {
  addDevice("H7", "cloud");
  const std::string first = R"({"routes":[]})", a = R"({"routes":[1]})", b = R"({"routes":[1,2]})";
  // Two different documents, then the second again: two changes.
  for (const auto& fib : {a, b, b}) reportFib("H7", fib);
  ASSERT_TRUE(waitForLog("H7 config saved", 20s, 3)) << newLog();
  ASSERT_EQ(db_->scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'H7'"), "2");

  const std::string mdFirst = store::md5Hex(first), mdA = store::md5Hex(a), mdB = store::md5Hex(b);
  auto history = ctl({"device", "history", "H7"});
  ASSERT_EQ(history.status, 0) << history.err;
  const auto lines = splitLinesForTest(history.out);
  ASSERT_EQ(lines.size(), 3U) << history.out;
  EXPECT_EQ(lines[0].rfind("CHANGED_AT", 0), 0U) << history.out;
  EXPECT_NE(lines[1].find(fmt::format("fib.json  {} -> {}  report", mdA, mdB)), std::string::npos) << history.out;
  EXPECT_NE(lines[2].find(fmt::format("fib.json  {} -> {}  report", mdFirst, mdA)), std::string::npos) << history.out;

  auto json = ctl({"device", "history", "H7", "--doc", "fib.json", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  ASSERT_EQ(parsed["changes"].size(), 2U);
  EXPECT_EQ(parsed["changes"][0]["digest_after"], mdB);
  EXPECT_EQ(parsed["changes"][1]["digest_before"], mdFirst);

  // The last change, one route added.
  auto diff = ctl({"device", "diff", "H7", "fib.json"});
  ASSERT_EQ(diff.status, 0) << diff.err;
  EXPECT_NE(diff.out.find(fmt::format("--- fib.json\t20")), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find(fmt::format(" md5 {}\n+++ fib.json\t", mdA)), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find("-    1\n+    1,\n+    2\n"), std::string::npos) << diff.out;

  // Dated changes: the documents as they were between them.
  db_->exec(fmt::format("UPDATE config_history SET changed_at = '2030-01-01 10:00:00' WHERE digest_after = '{}'", mdA));
  db_->exec(fmt::format("UPDATE config_history SET changed_at = '2030-01-02 10:00:00' WHERE digest_after = '{}'", mdB));
  auto at = ctl({"device", "show", "H7", "--at", "2030-01-01 12:00"});
  ASSERT_EQ(at.status, 0) << at.err;
  EXPECT_NE(at.out.find(fmt::format("  fib.json       md5 {}  changed 2030-01-01 10:00:00.000  {}\n", mdA, a)),
            std::string::npos)
      << at.out;
  EXPECT_NE(at.out.find("  nat.json       (no change recorded at or before 2030-01-01 12:00:00.000)\n"),
            std::string::npos)
      << at.out;
  auto between = ctl({"device", "diff", "H7", "fib", "--from", "2030-01-01 12:00", "--to", "2030-01-02", "--json"});
  ASSERT_EQ(between.status, 0) << between.err;
  const auto d = nlohmann::json::parse(between.out);
  EXPECT_EQ(d["from"]["md5"], mdA);
  EXPECT_EQ(d["to"]["md5"], mdB);
  EXPECT_EQ(d["to"]["content"], b);
  EXPECT_NE(d["diff"].get<std::string>().find("+    2\n"), std::string::npos);

  struct Failure {
    std::vector<std::string> args;
    std::string err;
  };
  const Failure failures[] = {
      {{"device", "history", "NOPE"}, "tarnvalectl: unknown device NOPE\n"},
      {{"device", "diff", "NOPE", "fib.json"}, "tarnvalectl: unknown device NOPE\n"},
      {{"device", "show", "H7", "--at", "2029-12-31"},
       "tarnvalectl: no history of H7 at or before 2029-12-31 23:59:59.999\n"},
      {{"device", "diff", "H7", "nat.json"}, "tarnvalectl: no history of nat.json for H7\n"},
      {{"device", "diff", "H7", "fib.json", "--from", "2029-01-01"},
       "tarnvalectl: no history of fib.json for H7 at or before 2029-01-01 00:00:00.000\n"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.err);
    auto run = ctl(f.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, f.err);
    EXPECT_EQ(run.out, "");
  }
}

// An administrator's change is history too (source "ctl"), so that show --at
// and diff see it; with history off in the tool's file, nothing is recorded.
TEST_F(HistoryCtl, DeviceSetRecordsItsChangeWhenHistoryIsOn) {
  addDevice("H8", "local");
  const std::string before = R"({"routes":[]})", fib = R"({"routes":[7]})", nat = R"({"rules":[]})";
  TempFile fibFile(fib), natFile(nat);
  TempFile historyOff(fmt::format(R"({{"db":{{"username":"{}","password":"{}"}}}})", env("TARNVALE_TEST_DB_USER"),
                                  env("TARNVALE_TEST_DB_PASS")));
  auto off = ctl({"--config", historyOff.path(), "device", "set", "H8", "--doc", "fib=" + fibFile.path()});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'H8'"), "0");

  TempFile fibAgain(before);
  auto on = ctl({"device", "set", "H8", "--doc", "fib=" + fibAgain.path(), "--doc", "nat=" + natFile.path()});
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'H8' AND source = 'ctl'"), "2");
  EXPECT_EQ(db_->scalar("SELECT CONCAT(digest_before, ' ', digest_after, ' ', document) FROM config_history "
                        "WHERE dev_id = 'H8' AND doc_name = 'fib.json'"),
            fmt::format("{} {} {}", store::md5Hex(fib), store::md5Hex(before), before));
  // The same documents again change nothing and record nothing.
  auto same = ctl({"device", "set", "H8", "--doc", "nat=" + natFile.path()});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'H8'"), "2");

  auto history = ctl({"device", "history", "H8", "--doc", "fib.json"});
  ASSERT_EQ(history.status, 0) << history.err;
  EXPECT_NE(history.out.find(fmt::format("fib.json  {} -> {}  ctl", store::md5Hex(fib), store::md5Hex(before))),
            std::string::npos)
      << history.out;
  auto at = ctl({"device", "show", "H8", "--at", "2099-01-01"});
  ASSERT_EQ(at.status, 0) << at.err;
  EXPECT_NE(at.out.find(fmt::format("  nat.json       md5 {}  changed ", store::md5Hex(nat))), std::string::npos)
      << at.out;
}

TEST_F(HistoryCtl, StartUpWithHistoryOnNeedsTheTable) {
  db_->exec("RENAME TABLE config_history TO config_history_away");
  Process second({serviceBinary()});
  const auto status = second.waitExit(30s);
  auto missing = ctl({"device", "history", "H7"});
  db_->exec("RENAME TABLE config_history_away TO config_history");
  EXPECT_EQ(status, 1);
  EXPECT_NE(second.stderrText().find("database schema: table config_history does not exist"), std::string::npos)
      << second.stderrText();
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("the database has no table config_history"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace tarnvale::testing
