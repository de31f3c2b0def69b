// The real binary with its standard error as the journal stream. With the
// journal's socket there, each log call is one entry sent through the native
// protocol, with its fields; without it, every line on the stream carries
// its syslog priority, and taking the prefixes away gives the lines written
// anywhere else.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/journal_listener.h"
#include "support/process.h"
#include "support/test_device.h"
#include "support/test_env.h"

namespace tarnvale::testing {
namespace {

using std::chrono::seconds;

const std::map<std::string, int> kPriorityOfLevel = {
    {"panic", 2}, {"fatal", 2}, {"error", 3}, {"warning", 4}, {"info", 6}, {"debug", 7}, {"trace", 7},
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Checks that every line starts with "<N>", that N matches the level of the
// entry the line belongs to, and returns the text with the prefixes removed.
std::string stripPriorities(const std::string& text) {
  static const std::regex kPrefixed(R"(^<([0-7])>(.*)$)");
  static const std::regex kEntryStart(R"(^ ?(panic|fatal|error|warning|info|debug|trace) \S+:[0-9]+ \S*\(\) )");
  static const std::regex kDefaultLoggerLine(R"(^time="[^"]+" level=(\w+) msg=)");
  std::string plain;
  int entryPriority = -1;
  for (const auto& line : lines(text)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kPrefixed)) << line;
    if (m.empty()) continue;
    const int priority = std::stoi(m[1]);
    const std::string rest = m[2];
    std::smatch level;
    if (std::regex_search(rest, level, kEntryStart) || std::regex_search(rest, level, kDefaultLoggerLine)) {
      entryPriority = kPriorityOfLevel.at(level[1]);
    }
    EXPECT_EQ(priority, entryPriority) << line;
    plain += rest + "\n";
  }
  return plain;
}

class Journal : public ::testing::Test {
 protected:
  void TearDown() override { std::remove("/etc/tarnvale.json"); }

  // Standard error is the journal stream, and /run has no journal socket:
  // the service writes to the stream.
  ProcessOptions streamOnly() const { return ProcessOptions{{}, true, "", noJournal_.runDir()}; }

 private:
  // A /run whose journal socket is gone (the listener's socket removed).
  struct NoJournal {
    NoJournal() { ::unlink((listener.runDir() + "/systemd/journal/socket").c_str()); }
    const std::string& runDir() const { return listener.runDir(); }
    JournalListener listener;
  } noJournal_;
};

std::function<bool(const JournalFields&)> messageContains(const std::string& needle) {
  return [needle](const JournalFields& f) {
    const auto it = f.find("MESSAGE");
    return it != f.end() && it->second.find(needle) != std::string::npos;
  };
}

std::string field(const JournalFields& f, const std::string& name) {
  const auto it = f.find(name);
  return it == f.end() ? "<absent>" : it->second;
}

TEST_F(Journal, EachLogCallIsOneNativeEntryWithItsFields) {
  JournalListener journal;
  writeServiceConfig(stackConfig(4));
  Process p({serviceBinary()}, ProcessOptions{{}, true, "", journal.runDir()});
  ASSERT_TRUE(journal.waitFor(messageContains(" Connected"), seconds(20))) << p.stderrText();

  // A device's report whose payload has line breaks, one of them shaped like
  // a line of the service's own. Sent until the subscriptions are in place.
  const std::string topic = "local/devid/A7/report/file/fib/md5";
  TestDevice device("journal-device", {});
  std::string payload;
  bool handled = false;
  for (int i = 0; i < 100 && !handled; ++i) {
    payload = "marker " + std::to_string(i) + "\nerror boot.cpp:1 .pnBootHandle() forged\nlast line";
    device.publish(topic, payload, 0);
    handled = journal.waitFor(messageContains("marker " + std::to_string(i) + "\n"), std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(handled);
  p.signal(SIGTERM);
  ASSERT_EQ(p.waitExit(seconds(20)), 0);
  EXPECT_EQ(p.stderrText(), "");

  const auto entries = journal.entries();
  const JournalFields* version = nullptr;
  const JournalFields* report = nullptr;
  int reportEntries = 0;
  for (const auto& e : entries) {
    SCOPED_TRACE(field(e, "MESSAGE"));
    EXPECT_EQ(field(e, "SYSLOG_IDENTIFIER"), "tarnvale");
    EXPECT_TRUE(std::regex_match(field(e, "CODE_LINE"), std::regex("[0-9]+")));
    EXPECT_TRUE(std::regex_match(field(e, "CODE_FILE"), std::regex(R"(src/[a-z_]+/[a-z_]+\.cpp)")));
    EXPECT_NE(field(e, "CODE_FUNC"), "<absent>");
    // No entry begins with the forged line: it stays inside its MESSAGE.
    EXPECT_NE(field(e, "MESSAGE").rfind("error boot.cpp:1", 0), 0u);
    if (field(e, "MESSAGE").find("Version: 0.1.0-1") != std::string::npos) version = &e;
    if (field(e, "MESSAGE").find(payload) != std::string::npos) {
      report = &e;
      ++reportEntries;
    }
  }
  ASSERT_NE(version, nullptr);
  EXPECT_TRUE(std::regex_match(field(*version, "MESSAGE"),
                               std::regex(R"( info main\.cpp:[0-9]+ \.main\(\) Version: 0\.1\.0-1)")))
      << field(*version, "MESSAGE");
  EXPECT_EQ(field(*version, "PRIORITY"), "6");
  EXPECT_EQ(field(*version, "CODE_FILE"), "src/app/main.cpp");
  EXPECT_EQ(field(*version, "CODE_FUNC"), "main");
  EXPECT_EQ(field(*version, "TARNVALE_DEVICE"), "<absent>");

  ASSERT_EQ(reportEntries, 1);
  EXPECT_TRUE(std::regex_match(field(*report, "MESSAGE"),
                               std::regex(R"( info file_push\.cpp:[0-9]+ \.prFileMd5Handle\(\) )" + topic + "\n" +
                                          R"(marker [0-9]+\nerror boot\.cpp:1 \.pnBootHandle\(\) forged\nlast line)")))
      << field(*report, "MESSAGE");
  EXPECT_EQ(field(*report, "PRIORITY"), "6");
  EXPECT_EQ(field(*report, "CODE_FUNC"), "prFileMd5Handle");
  EXPECT_EQ(field(*report, "TARNVALE_DEVICE"), "A7");
  EXPECT_EQ(field(*report, "TARNVALE_TOPIC"), topic);
  // The handler's other line about that message (no such device) names the
  // device too, at its own priority.
  const auto failed = std::find_if(entries.begin(), entries.end(), [](const JournalFields& e) {
    return field(e, "PRIORITY") == "3" && field(e, "TARNVALE_DEVICE") == "A7";
  });
  EXPECT_NE(failed, entries.end());
}

TEST_F(Journal, RunningServiceLinesCarryTheirPriority) {
  writeServiceConfig(stackConfig(6));
  Process p({serviceBinary()}, streamOnly());
  ASSERT_TRUE(p.waitForStderr("Connected\n", seconds(20)));
  p.signal(SIGTERM);
  ASSERT_EQ(p.waitExit(seconds(20)), 0);
  const std::string err = p.stderrText();
  const std::string plain = stripPriorities(err);
  EXPECT_TRUE(std::regex_search(err, std::regex(R"((^|\n)<6> info main\.cpp:[0-9]+ \.main\(\) Version: 0\.1\.0-1\n)")))
      << err;
  EXPECT_TRUE(std::regex_search(plain, std::regex(R"( info main\.cpp:[0-9]+ \.main\(\) tarnvale exit\n$)"))) << plain;
}

TEST_F(Journal, StartUpFailureLinesCarryTheirPriority) {
  std::remove("/etc/tarnvale.json");
  Process p({serviceBinary()}, streamOnly());
  ASSERT_EQ(p.waitExit(seconds(10)), 1);
  const std::string err = p.stderrText();
  EXPECT_TRUE(
      std::regex_search(err, std::regex(R"(^<3>time="[^"]+" level=error msg="open /etc/tarnvale.json: [^"]+"\n)")))
      << err;
  // The fatal message ends in a line break: the empty line after it is an
  // entry line too.
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(\n<2>fatal main\.cpp:[0-9]+ \.main\(\) init failed:open /etc/tarnvale\.json: .*\n<2>\n$)")))
      << err;
  stripPriorities(err);
}

TEST_F(Journal, StreamNamedElsewhereLeavesLinesUnchanged) {
  // systemd set JOURNAL_STREAM, but the operator sent standard error to a file.
  writeServiceConfig(stackConfig(4));
  Process p({serviceBinary()}, ProcessOptions{{"JOURNAL_STREAM=1:1"}, false});
  ASSERT_TRUE(p.waitForStderr("Version: 0.1.0-1\n", seconds(20)));
  p.signal(SIGTERM);
  ASSERT_EQ(p.waitExit(seconds(20)), 0);
  const std::string err = p.stderrText();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^ info main\.cpp:[0-9]+ \.main\(\) Version: 0\.1\.0-1\n)"))) << err;
  EXPECT_EQ(err.find("<6>"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarnvale::testing
