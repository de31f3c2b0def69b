// The real binary's start-up, configuration errors and shutdown, in the sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include "support/mariadb_admin.h"
#include "support/process.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using std::chrono::seconds;

// These tests run the real binary against /etc/tarnvale.json and judge it by its exit status and
// by what it wrote to standard error and standard output. Each test puts the file, and where
// needed the database, in the state it wants before it constructs the Process. Runs meant to fail
// are simply awaited. Runs meant to succeed are first awaited until the service takes its stop
// signals, then signalled and awaited again. Output is checked only after the exit, so the text is
// complete and a missing line is really missing.
class Lifecycle : public ::testing::Test {
 protected:
  // The result of the removal is ignored because some tests leave no file behind.
  void TearDown() override { std::remove("/etc/tarnvale.json"); }

  // Searches both streams for the stack's password. Call it after waitExit, or text written later
  // goes unchecked.
  static void expectNoPassword(const Process& p) {
    expectNoStackPassword(p.stderrText());
    expectNoStackPassword(p.stdoutText());
  }
};

TEST_F(Lifecycle, MissingFileFailsWithOneErrorAndTheFatalLine) {
  // A file left from an earlier run would let the service start, so the path is cleared first.
  std::remove("/etc/tarnvale.json");
  Process p({serviceBinary()});
  ASSERT_EQ(p.waitExit(seconds(10)), 1);
  const std::string err = p.stderrText();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^time="[^"]+" level=error msg="open /etc/tarnvale.json: [^"]+"\n)")))
      << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\nfatal main\.cpp:[0-9]+ \.main\(\) init failed:open /etc/tarnvale\.json: .*\n\n$)")))
      << err;
  // The three line breaks are the end of the error line, the end of the fatal line and the empty
  // line after it. With the two patterns above, that leaves no room for any other line.
  EXPECT_EQ(countOccurrences(err, "\n"), 3) << err;
}

TEST_F(Lifecycle, DirectoryInsteadOfFileFails) {
  std::remove("/etc/tarnvale.json");
  // mkdir fails if the path already exists, hence the removal before it.
  ASSERT_EQ(::mkdir("/etc/tarnvale.json", 0700), 0);
  Process p({serviceBinary()});
  // The status is kept and checked only after the directory is gone, so a failed check cannot
  // leave it for the next test. If the wait times out, the optional is empty and compares unequal
  // to 1.
  const auto status = p.waitExit(seconds(10));
  ::rmdir("/etc/tarnvale.json");
  EXPECT_EQ(status, 1);
  EXPECT_NE(p.stderrText().find("init failed:"), std::string::npos);
}

TEST_F(Lifecycle, BrokenFilesFailWithTheDecoderErrorTwice) {
  // The list goes from text that is not one complete JSON value, through a valid value that is not
  // an object, to keys with a wrong type or range. 65536 is one above the highest port, 65535.
  const char* cases[] = {
      "",
      "not json",
      "{",
      "{} trailing",
      "[]",
      R"({"logLevel":-1})",
      R"({"logLevel":4.5})",
      R"({"logLevel":"4"})",
      R"({"mqtt":{"port":65536}})",
      R"({"mqtt":{"port":"1883"}})",
      R"({"mqtt":{"host":1}})",
      R"({"db":{"password":true}})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    writeServiceConfig(json);
    Process p({serviceBinary()});
    ASSERT_EQ(p.waitExit(seconds(10)), 1);
    const std::string err = p.stderrText();
    // The same failure is told twice, once as a level=error line and once as the fatal line. No
    // info entry may appear, so the service must stop before it logs any normal progress.
    EXPECT_EQ(countOccurrences(err, "level=error msg="), 1) << err;
    EXPECT_EQ(countOccurrences(err, "fatal main.cpp:"), 1) << err;
    EXPECT_EQ(err.find(" info "), std::string::npos) << err;
  }
}

TEST_F(Lifecycle, BrokenStringsReportTheirPositionNeverTheirText) {
  constexpr std::string_view kSecret = "S3cr3t-Db-Pw";
  struct Case {
    std::string json;
    std::string_view where;  // line and column the error is reported at
  };
  const std::string secret(kSecret);
  // In the first case the value's opening quote is column 19, the 12 characters of the password
  // fill columns 20 to 31, the backslash is 32 and the refused q is 33. Without a closing quote
  // the error falls just past the end, at 32. A bare word already fails at its first character, at
  // 19. Changing the key names or the password's length shifts these numbers.
  const Case cases[] = {
      {R"({"db":{"password":")" + secret + R"(\q"}})", "line 1, column 33"},         // forbidden escape
      {"{\n  \"db\": {\"password\": \"" + secret + "\tx\"}}", "line 2, column 35"},  // literal tab
      {R"({"db":{"password":")" + secret, "line 1, column 32"},                      // unterminated
      {R"({"db":{"password":)" + secret + "}}", "line 1, column 19"},                // bare word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    writeServiceConfig(c.json);
    Process p({serviceBinary()});
    ASSERT_EQ(p.waitExit(seconds(10)), 1);
    const std::string err = p.stderrText();
    // Only the first four characters are searched for, so a message that quotes just a fragment of
    // the password fails as well.
    EXPECT_EQ(err.find(kSecret.substr(0, 4)), std::string::npos) << err;
    EXPECT_EQ(p.stdoutText().find(kSecret.substr(0, 4)), std::string::npos) << p.stdoutText();
    // The colon after the position keeps column 33 from matching a longer number such as 330.
    EXPECT_EQ(countOccurrences(err, std::string("level=error msg=\"config: ") + std::string(c.where) + ": "), 1) << err;
    EXPECT_EQ(countOccurrences(err, std::string("() init failed:config: ") + std::string(c.where) + ": "), 1) << err;
  }
}

TEST_F(Lifecycle, MissingTableOrColumnEndsStartUpNamingIt) {
  struct Case {
    // The undo statement must reverse the change exactly, since the later cases and tests use the
    // same database.
    std::string_view change, undo, message;
  };
  const Case cases[] = {
      {"RENAME TABLE boot_msgs TO boot_msgs_moved", "RENAME TABLE boot_msgs_moved TO boot_msgs",
       "init failed:database schema: table boot_msgs does not exist\n"},
      {"RENAME TABLE devices TO devices_moved", "RENAME TABLE devices_moved TO devices",
       "init failed:database schema: table devices does not exist\n"},
      {"ALTER TABLE devices RENAME COLUMN firewall_md5 TO firewall_digest",
       "ALTER TABLE devices RENAME COLUMN firewall_digest TO firewall_md5",
       "init failed:database schema: table devices has no column firewall_md5\n"},
      {"ALTER TABLE boot_msgs RENAME COLUMN updated_at TO changed_at",
       "ALTER TABLE boot_msgs RENAME COLUMN changed_at TO updated_at",
       "init failed:database schema: table boot_msgs has no column updated_at\n"},
  };
  MariadbAdmin db;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    db.exec(c.change);
    // The destructor restores the schema at the end of each round, also when an ASSERT returns
    // from the test early. The guard is declared before the Process, so the Process is destroyed
    // first and the schema is restored after that.
    struct Undo {
      MariadbAdmin& db;
      std::string_view sql;
      ~Undo() { db.exec(sql); }
    } undo{db, c.undo};
    writeServiceConfig(stackConfig(4));
    Process p({serviceBinary()});
    ASSERT_EQ(p.waitExit(seconds(20)), 1);
    const std::string err = p.stderrText();
    // The pattern is anchored at the start: unlike a configuration error, a schema error has no
    // level=error line before the fatal one.
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^fatal main\.cpp:[0-9]+ \.main\(\) )"))) << err;
    EXPECT_EQ(countOccurrences(err, std::string(c.message)), 1) << err;
    // At level 4 a successful start logs the version, so its absence shows that start-up ended
    // before that point.
    EXPECT_EQ(err.find("Version:"), std::string::npos) << err;
  }
}

TEST_F(Lifecycle, RefusedDatabaseEndsStartUpWithStatusOne) {
  // Every level says why start-up failed, level 0 (the default) included:
  // one fatal line, and at level 0 nothing else from the process logger.
  for (const int level : {4, 1, 0}) {
    SCOPED_TRACE(level);
    std::string cfg = stackConfig(level);
    const std::string password = env("TARNVALE_TEST_DB_PASS");
    // If the password were not in the text, find would give npos and replace would throw, so the
    // test cannot go on with an unchanged configuration.
    cfg.replace(cfg.find(password), password.size(), "not-the-db-password");
    writeServiceConfig(cfg);
    Process p({serviceBinary()});
    ASSERT_EQ(p.waitExit(seconds(20)), 1);
    const std::string err = p.stderrText();
    EXPECT_EQ(countOccurrences(err, "fatal main.cpp:"), 1) << err;
    EXPECT_EQ(countOccurrences(err, "() init failed:"), 1) << err;
    if (level == 0) {
      EXPECT_EQ(countOccurrences(err, "\n"), 2) << err;  // the fatal line and its empty line
    }
    EXPECT_EQ(err.find("Version:"), std::string::npos) << err;
    // This run used a password other than the stack's, so expectNoPassword would not find it and
    // it is searched for here.
    EXPECT_EQ(err.find("not-the-db-password"), std::string::npos);
    EXPECT_EQ(p.stdoutText().find("not-the-db-password"), std::string::npos);
  }
}

// A key the service does not know is named, with its path, in one warning
// at start-up, and the service runs; inside "tls" it ends start-up, since a
// misspelt "caFile" would fall back to the system's trust store.
TEST_F(Lifecycle, UnknownKeysAreNamedAndRefusedInsideTls) {
  struct Case {
    std::string from, to;
    int status;  // -1: runs until stopped
    std::string line;
    int mentions;  // of "unknown key": the warning, or the error line and the fatal line
  };
  const Case cases[] = {
      {"\"port\":1883", "\"port\":1883,\"tsl\":{\"caFile\":\"/ca.pem\"}", -1,
       "level=warning msg=\"config: unknown keys ignored: mqtt.tsl, logLvel, alerts.quietSecs\"\n", 1},
      {"\"db\":{", "\"db\":{\"tls\":{\"ca\":\"/ca.pem\"},", 1, "init failed:config: unknown key db.tls.ca\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::string cfg = stackConfig(4);
    cfg.replace(cfg.find(c.from), c.from.size(), c.to);
    // The last closing brace ends the root object, so these keys land at the top level. That is
    // why the warning lists them without a parent, after mqtt.tsl.
    if (c.status < 0) cfg.insert(cfg.rfind('}'), R"(,"logLvel":4,"alerts":{"quietSecs":60})");
    writeServiceConfig(cfg);
    Process p({serviceBinary()});
    if (c.status < 0) {
      ASSERT_TRUE(p.waitForStopSignalsTaken(seconds(20))) << p.stderrText();
      p.signal(SIGTERM);
      EXPECT_EQ(p.waitExit(seconds(20)), 0);
    } else {
      EXPECT_EQ(p.waitExit(seconds(10)), c.status);
    }
    const std::string err = p.stderrText();
    EXPECT_EQ(countOccurrences(err, c.line), 1) << err;
    // The text also matches inside "unknown keys", so one count covers both wordings.
    EXPECT_EQ(countOccurrences(err, "unknown key"), c.mentions) << err;
    expectNoPassword(p);
  }
}

TEST_F(Lifecycle, StopSignalsEndWithBothExitLinesAndStatusZero) {
  for (const int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    writeServiceConfig(stackConfig(4));
    Process p({serviceBinary()});
    // Before the service takes over the stop signals, one of them would have its default effect
    // and kill the process without the exit lines.
    ASSERT_TRUE(p.waitForStopSignalsTaken(seconds(20)));
    p.signal(sig);
    ASSERT_EQ(p.waitExit(seconds(20)), 0);
    const std::string err = p.stderrText();
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(^ info main\.cpp:[0-9]+ \.main\(\) Version: 0\.1\.0-1\n)")))
        << err;
    // Anchored at the end: the broker client's line and then main's line must be the last two.
    EXPECT_TRUE(std::regex_search(
        err,
        std::regex(
            R"( info broker_client\.cpp:[0-9]+ \.stopConnecting\(\) <-ctx\.Done\(\),mqtt exit\n( info main\.cpp:[0-9]+ \.main\(\) tarnvale exit\n)$)")))
        << err;
    expectNoPassword(p);
  }
}

TEST_F(Lifecycle, SecondSignalDuringShutdownIsAbsorbed) {
  writeServiceConfig(stackConfig(4));
  Process p({serviceBinary()});
  ASSERT_TRUE(p.waitForStopSignalsTaken(seconds(20)));
  p.signal(SIGINT);
  // Two equal signals can merge while the first is still pending. SIGTERM is a different signal,
  // so it stays pending on its own.
  p.signal(SIGINT);
  p.signal(SIGTERM);
  ASSERT_EQ(p.waitExit(seconds(20)), 0);
  EXPECT_EQ(countOccurrences(p.stderrText(), "tarnvale exit\n"), 1);
}

TEST_F(Lifecycle, FileWithoutLogLevelWritesNothing) {
  std::string cfg = stackConfig(4);
  // The 13 characters include the trailing comma, so the rest stays valid JSON. The digit must
  // match the level given to stackConfig.
  cfg.replace(cfg.find("\"logLevel\":4,"), 13, "");
  writeServiceConfig(cfg);
  Process p({serviceBinary()});
  // The process logger is at level 0 now: no line tells that start-up is
  // done, the main thread waiting for the stop signals does.
  ASSERT_TRUE(p.waitForStopSignalsTaken(seconds(20)));
  p.signal(SIGTERM);
  ASSERT_EQ(p.waitExit(seconds(20)), 0);
  EXPECT_EQ(p.stderrText(), "");
}

TEST_F(Lifecycle, LogLevelSelectsWhatIsWritten) {
  struct Case {
    int level;
    bool versionLine;
  };
  // The version and exit lines are info entries: level 3 leaves them out, and 4 is the lowest
  // level that writes them.
  for (const Case c : {Case{3, false}, Case{4, true}, Case{6, true}}) {
    SCOPED_TRACE(c.level);
    writeServiceConfig(stackConfig(c.level));
    Process p({serviceBinary()});
    ASSERT_TRUE(p.waitForStopSignalsTaken(seconds(20)));
    p.signal(SIGTERM);
    ASSERT_EQ(p.waitExit(seconds(20)), 0);
    const std::string err = p.stderrText();
    EXPECT_EQ(err.find("Version: 0.1.0-1") != std::string::npos, c.versionLine) << err;
    EXPECT_EQ(err.find("tarnvale exit") != std::string::npos, c.versionLine) << err;
    // Every line of the process logger has the fixed shape.
    const std::regex line(R"((panic|fatal|error|warning| info|debug|trace) [^ :]+:[0-9]+ [^ ]*\(\) .*)");
    std::size_t pos = 0;
    while (pos < err.size()) {
      const auto end = err.find('\n', pos);
      const std::string one = err.substr(pos, end - pos);
      // A line that starts without a space and lacks "() " cannot be the start of an entry. Info
      // entries begin with a space, so they always go on to the shape check, while the empty lines
      // left by messages that end in a line break are passed over below.
      if (!one.empty() && one[0] != ' ' && one.find("() ") == std::string::npos) {
        pos = end + 1;  // continuation of a multi-line message
        continue;
      }
      if (!one.empty()) {
        EXPECT_TRUE(std::regex_match(one, line)) << one;
      }
      pos = end + 1;
    }
    expectNoPassword(p);
  }
}

}  // namespace
}  // namespace tarnvale::testing
