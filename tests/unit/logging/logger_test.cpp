/*
 * Tests the process-wide logger through its macros: which levels are written, which function a
 * line names, and that entries from several threads stay whole. Most tests capture the output in a
 * file and compare its text. The ones that end the process run in a gtest death test, so exit
 * status and standard error are checked from outside and the test program itself goes on.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace tarnvale::logging {
namespace {

// The process logger writes into a file for one test.
class CapturedLog : public ::testing::Test {
 protected:
  std::string text() const { return log_.text(); }
  testing::LogCapture log_{4};
};

// Counts occurrences of the needle, so two on one line count as two.
int countLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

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
  // Level 0 silences errors too. Level 4 stops after info, and 9 lets trace through.
  const Case cases[] = {
      {0, ""},
      {3, "error warnin"},
      {4, "error warnin info "},
      {9, "error warnin info debug trace "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    log_.clear();
    processLogger().setLevel(c.level);
    logOneOfEach();
    std::string prefixes;
    const std::string all = text();
    // Six bytes cut warning down to warnin and take in the space on both sides of info. The step
    // to the next line relies on a line break at the end of the text: without one, find returns
    // npos, adding 1 gives 0, and the loop starts over.
    for (std::size_t pos = 0; pos < all.size(); pos = all.find('\n', pos) + 1) prefixes += all.substr(pos, 6);
    EXPECT_EQ(prefixes, c.linePrefixes);
  }
}

TEST_F(CapturedLog, LineNamesTheCallingFunction) {
  processLogger().setLevel(4);
  // The logging call must stay on the very next line, or the expected number is off.
  const int line = __LINE__ + 1;
  TV_INFO("Version: {}", "0.1.0-1");
  EXPECT_EQ(text(), " info logger_test.cpp:" + std::to_string(line) + " .TestBody() Version: 0.1.0-1\n");
}

// Three kinds of lambda, a plain one, one inside another and a generic one, log one line each, and
// all three lines must name this function.
void reportFromCallbacks() {
  const auto callback = [](int n) { TV_INFO("callback {}", n); };
  callback(1);
  const auto outer = [] {
    const auto inner = [] { TV_INFO("nested"); };
    inner();
  };
  outer();
  const auto generic = [](const auto& value) { TV_INFO("generic {}", value); };
  generic(2);
}

// A lambda inside a member of a class template, whose signature text also carries template
// arguments.
template <class T>
struct Reporter {
  void report(const T& value) const {
    [&] { TV_INFO("member {}", value); }();
  }
};

TEST_F(CapturedLog, LambdaLinesNameTheFunctionTheyBelongTo) {
  processLogger().setLevel(4);
  reportFromCallbacks();
  Reporter<int>{}.report(3);
  const std::string all = text();
  EXPECT_EQ(countLines(all, ".reportFromCallbacks() "), 3) << all;
  EXPECT_NE(all.find(".report() member 3\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("operator()"), std::string::npos) << all;
}

TEST(EnclosingFunction, NamesTheInnermostNamedFunction) {
  struct Case {
    std::string_view func, pretty, field;
  };
  // For a lambda the name is found in the signature text: the lambda parts at the end, the
  // parameter list and the qualifiers are cut away, so a::S<int>::g(...)
  // const::<lambda(auto:11)>::<lambda()> gives g. With no function around it, or for a real call
  // operator, operator() stays.
  const Case cases[] = {
      {"pnBootHandle", "void tarnvale::handlers::pnBootHandle(const tarnvale::mqtt::Message&)", "pnBootHandle"},
      {"operator()", "tarnvale::handlers::prConfigMd5Handle(const tarnvale::mqtt::Message&)::<lambda(const string&)>",
       "prConfigMd5Handle"},
      {"operator()", "a::S<int>::g(const std::string&) const::<lambda(auto:11)>::<lambda()>", "g"},
      {"operator()", "a::f<std::vector<int> >(int (*)(int))::<lambda()>", "f"},
      {"operator()", "int main()::<lambda()>", "main"},
      {"operator()", "a::b::<lambda()>", "operator()"},
      {"operator()", "const char* a::b::Op::operator()(int) const", "operator()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pretty);
    EXPECT_EQ(enclosingFunction(c.func, c.pretty), c.field);
  }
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
  // Each line must begin with the level and end with the whole payload, so an entry split by
  // another thread fails one of the two checks. The count, 4 times 500, shows that none was lost.
  for (std::size_t pos = 0; pos < all.size(); ++lines) {
    const auto end = all.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(all.compare(end - payload.size(), payload.size(), payload), 0);
    EXPECT_EQ(all.compare(pos, 6, " info "), 0);
    pos = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// At level 0 the text is dropped and standard error stays empty, yet the process still ends with
// status 1. At level 4 the message's own line break is followed by the formatter's.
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

// The stopping thread writes the last lines: a thread the process leaves
// behind writes nothing once they began.
TEST(LastLines, OnlyTheCallingThreadIsWrittenOnceKept) {
  // Joining each thread before going on fixes the order of the lines. The pattern is anchored at
  // both ends and allows two lines, so any output from the left-behind thread breaks the match.
  EXPECT_EXIT(
      {
        processLogger().setLevel(4);
        std::thread([] { TV_INFO("before"); }).join();
        processLogger().keepOnlyCallingThread();
        std::thread([] { TV_WARN("left behind"); }).join();
        TV_INFO("tarnvale exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^[^\n]*\\) before\n[^\n]*\\) tarnvale exit\n$");
}

}  // namespace
}  // namespace tarnvale::logging
