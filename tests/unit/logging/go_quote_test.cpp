/*
 * Checks goQuote, which puts a byte string in double quotes and escapes what is not printable,
 * against a table of exact results.
 */
#include "logging/go_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnvale::logging {
namespace {

// The input is a std::string so that it can hold a zero byte; that row gives its length, 4,
// because a plain literal would end at the first zero.
struct Case {
  std::string input;
  std::string quoted;
};

TEST(GoQuote, EscapesLikeTheQDirective) {
  const Case cases[] = {
      {"", R"("")"},
      {"dev_boot", R"("dev_boot")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"设备", "\"设备\""},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Unassigned, format and private-use code points are not printable.
      {"\xcd\xb8", R"("\u0378")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe0\xa2\x90", R"("\u0890")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf1\x80\x80\x80", R"("\U00040000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Marks, symbols and letters of every plane are.
      {"e\xcc\x81", "\"e\xcc\x81\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},
      {"\xc2\xa1\xc3\xbf", "\"\xc2\xa1\xc3\xbf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(goQuote(c.input), c.quoted);
  }
}

}  // namespace
}  // namespace tarnvale::logging
