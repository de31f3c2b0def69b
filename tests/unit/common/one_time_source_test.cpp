// Every part of the service reads time, and waits for it, through the clock
// it is handed, so that tests run on fake time: only the time source itself
// reads the machine's clocks or waits on them. A sleep or a timed wait
// anywhere else would run on real time whatever clock a test hands in, and
// a parameter that takes the machine's clock by default would let a caller
// forget to hand one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvale {
namespace {

struct Rule {
  std::string_view what;
  std::regex pattern;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> kRules{
      {"reads a clock", std::regex(R"((steady_clock|system_clock|high_resolution_clock)::now)")},
      {"sleeps", std::regex(R"(\b(sleep_for|sleep_until|usleep|nanosleep)\s*\()")},
      {"waits with a time limit",
       std::regex(R"(\b(wait_for|wait_until|try_lock_for|try_lock_until|try_acquire_for|try_acquire_until)\s*\()")},
      {"takes the machine's clock by default", std::regex(R"(=\s*&?systemClock\(\))")},
  };
  return kRules;
}

// The rule a line breaks, or nothing.
std::string_view broken(const std::string& line) {
  for (const auto& r : rules()) {
    if (std::regex_search(line, r.pattern)) return r.what;
  }
  return {};
}

TEST(OneTimeSource, TheRulesTellTheMachinesClocksFromTheHandedOne) {
  struct Case {
    std::string line;
    std::string_view rule;  // empty: allowed
  };
  const Case cases[] = {
      {"const auto t = std::chrono::steady_clock::now();", "reads a clock"},
      {"stamp(system_clock::now());", "reads a clock"},
      {"std::this_thread::sleep_for(kQuietIntake / 4);", "sleeps"},
      {"std::this_thread::sleep_until(next);", "sleeps"},
      {"::usleep(1000);", "sleeps"},
      {"changed_.wait_until(lock, deadline, [this] { return done_; });", "waits with a time limit"},
      {"freed_.wait_for (lock, limit, ready);", "waits with a time limit"},
      {"if (mu_.try_lock_for(10ms)) {", "waits with a time limit"},
      {"explicit Pool(Clock& clock = systemClock());", "takes the machine's clock by default"},
      {"const Clock* clock_ = &systemClock();", "takes the machine's clock by default"},
      {"auto service = app::startService(running, systemClock());", ""},
      {"const auto now = clock_.now();", ""},
      {"clock_.waitUntil(lock, changed_, stop, deadline, ready);", ""},
      {"clock_.sleepUntil(deadline, stop);", ""},
      {"changed_.wait(lock, [this] { return closed_; });", ""},
      {"bool waitUntilIdle(Clock::time_point deadline);", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(broken(c.line), c.rule);
  }
}

TEST(OneTimeSource, OnlyTheTimeSourceReadsOrWaitsOnTheMachinesClocks) {
  const std::filesystem::path src = std::filesystem::path(TARNVALE_REPO) / "src";
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = std::filesystem::relative(entry.path(), src).generic_string();
    if (relative == "common/clock.h" || relative == "common/clock.cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (const auto rule = broken(line); !rule.empty()) {
        found.push_back(relative + ":" + std::to_string(number) + " " + std::string(rule) + ": " + line);
      }
    }
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace tarnvale
