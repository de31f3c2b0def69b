// Every part of the service reads time through the clock it is handed, so
// that tests run on fake time: only the time source itself reads the
// machine's clocks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace tarnvale {
namespace {

TEST(OneTimeSource, OnlyTheTimeSourceReadsTheMachinesClocks) {
  const std::filesystem::path src = std::filesystem::path(TARNVALE_REPO) / "src";
  const std::regex read(R"((steady_clock|system_clock|high_resolution_clock)::now)");
  std::vector<std::string> readers;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = std::filesystem::relative(entry.path(), src).generic_string();
    if (relative == "common/clock.h" || relative == "common/clock.cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (std::regex_search(line, read)) readers.push_back(relative + ":" + std::to_string(number) + ": " + line);
    }
  }
  EXPECT_TRUE(readers.empty()) << ::testing::PrintToString(readers);
}

}  // namespace
}  // namespace tarnvale
