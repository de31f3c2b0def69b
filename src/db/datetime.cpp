/*
 * Converts between time points and the local date-time text of the database. Writing keeps
 * milliseconds; reading accepts up to six fraction digits and checks the layout before any number
 * is parsed, so malformed text gives an Error.
 */
#include "db/datetime.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "common/local_time.h"

namespace tarnvale::db {

std::string formatLocalDateTime(TimePoint t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  // Rounding down, not towards zero, keeps the fraction positive before 1970: -1 ms lies in second
  // -1 and gives 999.
  const auto millis = (ms - std::chrono::floor<std::chrono::seconds>(ms)).count();
  return fmt::format("{}.{:03}", formatLocalTime(t, "%Y-%m-%d %H:%M:%S"), millis);
}

namespace {

bool readNumber(std::string_view text, std::size_t pos, std::size_t len, int& out) {
  if (pos + len > text.size()) return false;
  const char* first = text.data() + pos;
  const auto [end, ec] = std::from_chars(first, first + len, out);
  // The whole field must be digits: "1x" parses as 1 but stops one character early and is refused.
  return ec == std::errc() && end == first + len;
}

}  // namespace

Result<TimePoint> parseLocalDateTime(std::string_view text) {
  // Positions in "YYYY-MM-DD HH:MM:SS".
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const bool ok = text.size() >= 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
                  text[16] == ':' && readNumber(text, 0, 4, year) && readNumber(text, 5, 2, month) &&
                  readNumber(text, 8, 2, day) && readNumber(text, 11, 2, hour) && readNumber(text, 14, 2, minute) &&
                  readNumber(text, 17, 2, second);
  if (!ok) return {{}, Error(fmt::format("invalid date-time {:?}", text))};

  std::chrono::microseconds fraction{0};
  if (text.size() > 19) {
    const auto digits = text.substr(20);
    if (text[19] != '.' || digits.empty() || digits.size() > 6) {
      return {{}, Error(fmt::format("invalid date-time {:?}", text))};
    }
    int value = 0;
    if (!readNumber(digits, 0, digits.size(), value)) return {{}, Error(fmt::format("invalid date-time {:?}", text))};
    // Scales the digits to microseconds: ".5" reads as 5 and becomes 500000, ".123" becomes
    // 123000.
    for (auto i = digits.size(); i < 6; ++i) value *= 10;
    fraction = std::chrono::microseconds(value);
  }
  // The zero date MariaDB may hold reads as the empty time.
  if (year == 0 && month == 0 && day == 0) return {TimePoint{}, std::nullopt};

  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the zone rules decide
  // Works in whole seconds, so the fraction is added afterwards.
  const std::time_t tt = std::mktime(&tm);
  return {std::chrono::system_clock::from_time_t(tt) + fraction, std::nullopt};
}

}  // namespace tarnvale::db
