/*
 * Checks how scanTime and scanText turn database values into C++ ones, and that formatting and
 * parsing a local time undo each other. Expected times are compared as formatted local text, so
 * the cases hold in any time zone.
 */
#include "model/column_scan.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarnvale::model {
namespace {

using Kind = db::Value::Kind;

TEST(ColumnScan, TimeIsReadAsLocalWallClock) {
  struct Case {
    db::Value value;
    std::string formatted;  // formatLocalDateTime of the result; empty for the empty time
  };
  // Digits past the millisecond are cut, not rounded: .999999 becomes .999 and the year does not
  // turn over. A short fraction is filled up, so .5 means 500 ms. Null and the zero date both give
  // the empty time.
  const Case cases[] = {
      {{Kind::Time, "2024-03-05 06:07:08.123"}, "2024-03-05 06:07:08.123"},
      {{Kind::Time, "2024-03-05 06:07:08"}, "2024-03-05 06:07:08.000"},
      {{Kind::Time, "2024-12-31 23:59:59.999999"}, "2024-12-31 23:59:59.999"},
      {{Kind::Text, "1999-01-01 00:00:00.5"}, "1999-01-01 00:00:00.500"},
      {{Kind::Null, ""}, ""},
      {{Kind::Time, "0000-00-00 00:00:00"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.data);
    // Starts from a time that is not empty, so the null case shows that the old value is really
    // overwritten.
    db::TimePoint t = std::chrono::system_clock::now();
    ASSERT_FALSE(scanTime(c.value, t));
    if (c.formatted.empty()) {
      EXPECT_EQ(t, db::TimePoint{});
    } else {
      EXPECT_EQ(db::formatLocalDateTime(t), c.formatted);
    }
  }
}

TEST(ColumnScan, TimeRefusesOtherKindsAndMalformedText) {
  // A fraction may have one to six digits: a bare dot and seven digits are both refused.
  const db::Value bad[] = {
      {Kind::Integer, "20240305"},
      {Kind::Time, "2024-03-05"},
      {Kind::Time, "2024-03-05T06:07:08"},
      {Kind::Time, "2024-03-05 06:07:08."},
      {Kind::Time, "2024-03-05 06:07:08.1234567"},
      {Kind::Text, "yesterday"},
  };
  for (const auto& v : bad) {
    SCOPED_TRACE(v.data);
    db::TimePoint t;
    EXPECT_TRUE(scanTime(v, t));
  }
}

TEST(ColumnScan, FormatAndParseRoundTripToTheMillisecond) {
  // The text carries three fraction digits, so anything finer would be lost and the comparison
  // would fail.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const auto parsed = db::parseLocalDateTime(db::formatLocalDateTime(now));
  ASSERT_FALSE(parsed.error);
  EXPECT_EQ(parsed.value, now);
}

TEST(ColumnScan, TextTakesAnyValueAndNullAsEmpty) {
  std::string out = "previous";
  ASSERT_FALSE(scanText({Kind::Null, ""}, out));
  EXPECT_EQ(out, "");
  ASSERT_FALSE(scanText({Kind::Integer, "12"}, out));
  EXPECT_EQ(out, "12");
}

}  // namespace
}  // namespace tarnvale::model
