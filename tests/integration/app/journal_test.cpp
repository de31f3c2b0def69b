// The real binary with its standard error as the journal stream: every line
// carries its syslog priority, and taking the prefixes away gives the lines
// written anywhere else.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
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
};

TEST_F(Journal, RunningServiceLinesCarryTheirPriority) {
  writeServiceConfig(stackConfig(6));
  Process p({serviceBinary()}, ProcessOptions{{}, true});
  ASSERT_TRUE(p.waitForStderr("Connected\n", seconds(20)));
  p.signal(SIGTERM);
  ASSERT_EQ(p.waitExit(seconds(20)), 0);
  const std::string err = p.stderrText();
  const std::string plain = stripPriorities(err);
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"((^|\n)<6> info main\.cpp:[0-9]+ \.main\(\) Version: 0\.0\.5-1\n)")))
      << err;
  EXPECT_TRUE(std::regex_search(plain, std::regex(R"( info main\.cpp:[0-9]+ \.main\(\) tarnvale exit\n$)")))
      << plain;
}

TEST_F(Journal, StartUpFailureLinesCarryTheirPriority) {
  std::remove("/etc/tarnvale.json");
  Process p({serviceBinary()}, ProcessOptions{{}, true});
  ASSERT_EQ(p.waitExit(seconds(10)), 1);
  const std::string err = p.stderrText();
  EXPECT_TRUE(
      std::regex_search(err, std::regex(R"(^<3>time="[^"]+" level=error msg="open /etc/tarnvale.json: [^"]+"\n)")))
      << err;
  // The fatal message ends in a line break: the empty line after it is an
  // entry line too.
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex(
          R"(\n<2>fatal main\.cpp:[0-9]+ \.main\(\) init failed:open /etc/tarnvale\.json: .*\n<2>\n$)")))
      << err;
  stripPriorities(err);
}

TEST_F(Journal, StreamNamedElsewhereLeavesLinesUnchanged) {
  // systemd set JOURNAL_STREAM, but the operator sent standard error to a file.
  writeServiceConfig(stackConfig(4));
  Process p({serviceBinary()}, ProcessOptions{{"JOURNAL_STREAM=1:1"}, false});
  ASSERT_TRUE(p.waitForStderr("Version: 0.0.5-1\n", seconds(20)));
  p.signal(SIGTERM);
  ASSERT_EQ(p.waitExit(seconds(20)), 0);
  const std::string err = p.stderrText();
  EXPECT_TRUE(
      std::regex_search(err, std::regex(R"(^ info main\.cpp:[0-9]+ \.main\(\) Version: 0\.0\.5-1\n)")))
      << err;
  EXPECT_EQ(err.find("<6>"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarnvale::testing
