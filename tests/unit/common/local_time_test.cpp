/*
 * Checks formatLocalTime by switching the process time zone for each case and comparing the
 * printed text. ScopedTimeZone changes the environment that the C library's time functions read,
 * so a case must format while its guard is alive.
 */
#include "common/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tarnvale {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The string copy matters: setenv below may overwrite the buffer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Empty when TZ was unset.
  std::optional<std::string> old_;
};

TEST(LocalTime, TheHostsWallClockInTheGivenLayout) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using TimePoint = std::chrono::system_clock::time_point;
  struct Case {
    const char* tz;
    TimePoint when;
    const char* layout;
    std::string_view expected;
  };
  const TimePoint march3{seconds(1709428020)};  // 2024-03-03 01:07:00 UTC
  // POSIX zone offsets count west of UTC, so CST-8 is eight hours ahead: 01:07 prints as 09:07,
  // while EST5 gives 20:07 the day before.
  const Case cases[] = {
      {"UTC0", march3, "%Y-%m-%d %H:%M:%S", "2024-03-03 01:07:00"},
      {"CST-8", march3, "%Y-%m-%d %H:%M:%S", "2024-03-03 09:07:00"},
      {"EST5", march3, "%Y/%m/%d %H:%M:%S", "2024/03/02 20:07:00"},
      {"CST-8", march3, "%Y-%m-%dT%H:%M:%S%z", "2024-03-03T09:07:00+0800"},
      {"UTC0", march3 + milliseconds(999), "%H:%M:%S", "01:07:00"},
      {"UTC0", TimePoint{milliseconds(-1)}, "%Y-%m-%d %H:%M:%S", "1969-12-31 23:59:59"},  // counted down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(formatLocalTime(c.when, c.layout), c.expected);
  }
}

}  // namespace
}  // namespace tarnvale
