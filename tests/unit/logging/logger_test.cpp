#include "logging/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tarnvale::logging {
namespace {

// Points the process logger at a temporary file for one test.
class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    processLogger().setFd(fileno(file_));
  }
  void TearDown() override {
    processLogger().setFd(2);
    processLogger().setLevel(4);
    std::fclose(file_);
  }
  std::string text() const {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }
  std::FILE* file_ = nullptr;
};

void logOneOfEach() {
  TV_ERROR("e{}", 1);
  TV_WARN("w");
  TV_INFO("i");
  TV_DEBUG("d");
  TV_TRACE("t");
}

TEST_F(CapturedLog, LevelFiltersEntries) {
  struct Case {
    std::uint32_t level;
    std::string_view linePrefixes;  // the first six bytes of each written line
  };
  const Case cases[] = {
      {0, ""},
      {3, "error warnin"},
      {4, "error warnin info "},
      {9, "error warnin info debug trace "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_EQ(::ftruncate(fileno(file_), 0), 0);
    ASSERT_EQ(::lseek(fileno(file_), 0, SEEK_SET), 0);
    processLogger().setLevel(c.level);
    logOneOfEach();
    std::string prefixes;
    const std::string all = text();
    for (std::size_t pos = 0; pos < all.size(); pos = all.find('\n', pos) + 1) prefixes += all.substr(pos, 6);
    EXPECT_EQ(prefixes, c.linePrefixes);
  }
}

TEST_F(CapturedLog, LineNamesTheCallingFunction) {
  processLogger().setLevel(4);
  const int line = __LINE__ + 1;
  TV_INFO("Version: {}", "0.0.5-1");
  EXPECT_EQ(text(), " info logger_test.cpp:" + std::to_string(line) + " .TestBody() Version: 0.0.5-1\n");
}

TEST_F(CapturedLog, EntriesFromThreadsNeverInterleave) {
  processLogger().setLevel(4);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) TV_INFO("{}", payload);
    });
  }
  for (auto& t : threads) t.join();
  const std::string all = text();
  int lines = 0;
  for (std::size_t pos = 0; pos < all.size(); ++lines) {
    const auto end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(all.compare(end - payload.size(), payload.size(), payload), 0);
    EXPECT_EQ(all.compare(pos, 6, " info "), 0);
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(FatalEntry, EndsTheProcessWithStatusOneEvenWhenFiltered) {
  for (const std::uint32_t level : {0U, 4U}) {
    SCOPED_TRACE(level);
    EXPECT_EXIT(
        {
          processLogger().setLevel(level);
          TV_FATAL("init failed:{}\n", "boom");
        },
        ::testing::ExitedWithCode(1),
        level == 0 ? "^$" : "fatal logger_test.cpp:[0-9]+ .TestBody\\(\\) init failed:boom\n\n");
  }
}

}  // namespace
}  // namespace tarnvale::logging
