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
  // extraConfig_ is static, so it outlives this suite: it is set before the base class set-up and
  // emptied after its tear-down, or a later suite would inherit the history setting. The text is a
  // bare member without outer braces, a fragment of a larger JSON object.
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
    // Some checks count rows over all devices, so rows left by an earlier test would spoil them.
    db_->exec("DELETE FROM config_history");
  }
  // The document travels as a JSON string inside the payload, not as a nested object. Its exact
  // bytes therefore survive, and md5Hex of the same text can be compared with the recorded
  // digests.
  void reportFib(const std::string& devId, const std::string& fib) {
    const nlohmann::json payload{
        {"uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
        {"cmd", "config"},
        {"data", {{"configs", nlohmann::json::array({{{"name", "fib.json"}, {"content", fib}}})}}}};
    device_->publish(fmt::format("local/devid/{}/report/config", devId), payload.dump(), 1);
  }
};

// A final newline adds no empty line, while blank lines in between are kept: "a\nb\n" gives "a"
// and "b", because pos reaches 4, the size, and the loop ends. Text after the last newline becomes
// the last line.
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
  // The first document is never reported: it is what H7 already holds after addDevice, and so the
  // "before" side of the first recorded change.
  const std::string first = R"({"routes":[]})", a = R"({"routes":[1]})", b = R"({"routes":[1,2]})";
  // Two different documents, then the second again: two changes.
  for (const auto& fib : {a, b, b}) reportFib("H7", fib);
  // Waits for all three saves although only two rows are expected. Counting after the second save
  // could miss a row wrongly added for the repeated document.
  ASSERT_TRUE(waitForLog("H7 config saved", 20s, 3)) << newLog();
  ASSERT_EQ(db_->scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'H7'"), "2");

  const std::string mdFirst = store::md5Hex(first), mdA = store::md5Hex(a), mdB = store::md5Hex(b);
  auto history = ctl({"device", "history", "H7"});
  ASSERT_EQ(history.status, 0) << history.err;
  const auto lines = splitLinesForTest(history.out);
  // One heading and two changes, newest first: a to b, then first to a. The JSON form below keeps
  // the same order.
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
  // The time of the change is the real one, so only the first two digits of its year are compared.
  EXPECT_NE(diff.out.find(fmt::format("--- fib.json\t20")), std::string::npos) << diff.out;
  EXPECT_NE(diff.out.find(fmt::format(" md5 {}\n+++ fib.json\t", mdA)), std::string::npos) << diff.out;
  // The diff works on documents laid out with one array element per line. Going from [1] to [1,2]
  // puts a comma after the 1, so that line shows as removed and added again, next to the new 2.
  EXPECT_NE(diff.out.find("-    1\n+    1,\n+    2\n"), std::string::npos) << diff.out;

  // Dated changes: the documents as they were between them.
  db_->exec(fmt::format("UPDATE config_history SET changed_at = '2030-01-01 10:00:00' WHERE digest_after = '{}'", mdA));
  db_->exec(fmt::format("UPDATE config_history SET changed_at = '2030-01-02 10:00:00' WHERE digest_after = '{}'", mdB));
  // Noon on 1 January lies between the two dated changes, 10:00 that day and 10:00 the next, so
  // the document in force is a. No nat.json was ever reported, hence its line without a digest.
  auto at = ctl({"device", "show", "H7", "--at", "2030-01-01 12:00"});
  ASSERT_EQ(at.status, 0) << at.err;
  EXPECT_NE(at.out.find(fmt::format("  fib.json       md5 {}  changed 2030-01-01 10:00:00.000  {}\n", mdA, a)),
            std::string::npos)
      << at.out;
  EXPECT_NE(at.out.find("  nat.json       (no change recorded at or before 2030-01-01 12:00:00.000)\n"),
            std::string::npos)
      << at.out;
  // A date without a time means the end of that day for --to, so the change at 10:00 on 2 January
  // is included. For --from it means the start of the day, as the last failure below shows. "fib"
  // is accepted for "fib.json".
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
  // These run after the rows were dated, so the oldest change is from 2030-01-01 and the 2029
  // dates precede all history. Both streams are compared whole: a failure prints its one line to
  // stderr and nothing to stdout.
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
  // Doubled braces are fmt's escape for single ones. The resulting file holds only the database
  // account and no "history" object.
  TempFile historyOff(fmt::format(R"({{"db":{{"username":"{}","password":"{}"}}}})", env("TARNVALE_TEST_DB_USER"),
                                  env("TARNVALE_TEST_DB_PASS")));
  auto off = ctl({"--config", historyOff.path(), "device", "set", "H8", "--doc", "fib=" + fibFile.path()});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_NE(off.err.find("is not recorded in config_history"), std::string::npos) << off.err;
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'H8'"), "0");

  // The unrecorded run above left H8 with fib, so going back to the earlier document is a real
  // change. Its digest_before must be that of fib, which shows that it comes from the stored
  // document and not from the last history row.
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
  // Counts rows of any source, so the repeated set must not have left one under another name
  // either.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM config_history WHERE dev_id = 'H8'"), "2");

  auto history = ctl({"device", "history", "H8", "--doc", "fib.json"});
  ASSERT_EQ(history.status, 0) << history.err;
  EXPECT_NE(history.out.find(fmt::format("fib.json  {} -> {}  ctl", store::md5Hex(fib), store::md5Hex(before))),
            std::string::npos)
      << history.out;
  // A date far ahead selects the latest change. The comparison stops after "changed " because the
  // time that follows is the real one.
  auto at = ctl({"device", "show", "H8", "--at", "2099-01-01"});
  ASSERT_EQ(at.status, 0) << at.err;
  EXPECT_NE(at.out.find(fmt::format("  nat.json       md5 {}  changed ", store::md5Hex(nat))), std::string::npos)
      << at.out;
}

// A tool file without "history" records nothing: when the database has the
// table (a service may record its own writes there), the tool says so once,
// after the write. A "history" object, even with keepDays 0, is a choice and
// silences it; so does a database without the table.
TEST_F(HistoryCtl, AFileWithoutHistorySaysTheChangeIsNotRecorded) {
  addDevice("H9", "local");
  const std::string account = fmt::format(R"("db":{{"username":"{}","password":"{}"}})", env("TARNVALE_TEST_DB_USER"),
                                          env("TARNVALE_TEST_DB_PASS"));
  TempFile noHistory("{" + account + "}");
  TempFile historyOff("{" + account + R"(,"history":{"keepDays":0}})");
  TempFile fib(R"({"routes":[9]})"), nat(R"({"rules":[9]})");
  // The text names the configuration file by its path, so it can be built only once the temporary
  // file exists.
  const std::string warning = fmt::format(
      "tarnvalectl: warning: {} has no \"history\" object, so this change is not recorded in config_history, which "
      "this database has; give the file the service's \"history\" object (\"keepDays\": 0 keeps administrator "
      "changes out of the history)\n",
      noHistory.path());
  struct Case {
    std::string what;
    std::string config;
    std::vector<std::string> args;
    int status;
    bool warns;
  };
  // The cases run in order and share H9. The last one stores the nat text as the fib document,
  // which differs from what the first case left there; with equal content there would be no change
  // and no row to count.
  const std::vector<Case> cases{
      {"device set", noHistory.path(), {"device", "set", "H9", "--doc", "fib=" + fib.path()}, 0, true},
      {"device add with documents",
       noHistory.path(),
       {"device", "add", "H10", "--apply-from", "cloud", "--doc", "fib=" + fib.path(), "--doc", "nat=" + nat.path()},
       0,
       true},
      {"device add without documents", noHistory.path(), {"device", "add", "H11", "--apply-from", "cloud"}, 0, false},
      {"a set that fails", noHistory.path(), {"device", "set", "NOPE", "--doc", "fib=" + fib.path()}, 1, false},
      {"history off by choice", historyOff.path(), {"device", "set", "H9", "--doc", "nat=" + nat.path()}, 0, false},
      {"history on", "/etc/tarnvale.json", {"device", "set", "H9", "--doc", "fib=" + nat.path()}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"--config", c.config};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = ctl(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Exactly one warning is expected even for H10, which is added with two documents.
    EXPECT_EQ(countOccurrences(run.err, warning), c.warns ? 1 : 0) << run.err;
  }
  // Of the six cases only the last runs with history on, and it changes one document.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM config_history WHERE source = 'ctl'"), "1") << "only with history on";

  // Without the table there is no history to miss.
  db_->exec("RENAME TABLE config_history TO config_history_away");
  const auto away = ctl({"--config", noHistory.path(), "device", "set", "H9", "--doc", "nat=" + fib.path()});
  // The table gets its name back before anything is checked, so that a failed check cannot leave
  // it renamed for the tests that follow.
  db_->exec("RENAME TABLE config_history_away TO config_history");
  EXPECT_EQ(away.status, 0) << away.err;
  EXPECT_EQ(away.err, "");
}

// The fixture's service is already running, so the start-up check is seen in a second process.
// Both it and the tool must run while the table is away. If the process does not end within 30
// seconds, status holds no value and the comparison with 1 fails.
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
