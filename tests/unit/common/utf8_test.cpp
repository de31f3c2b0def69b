/*
 * Checks the UTF-8 helpers byte by byte: decoding one character, cutting a text at a byte limit,
 * and encoding. The round trip feeds appendUtf8's bytes to decodeRune, so both must agree on
 * length and value.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnvale {
namespace {

TEST(Utf8, DecodesValidSequencesAndRejectsInvalidOnesOneByteAtATime) {
  struct Case {
    std::string_view text;
    char32_t rune;
    std::size_t length;
    bool valid;
  };
  // Malformed input yields U+FFFD with length 1, so a caller that advances by length passes one
  // bad byte and tries again at the next.
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE2\x80\xA8", 0x2028, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},              // stray continuation byte
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong "/"
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // overlong "/"
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xE2\x82", 0xFFFD, 1, false},          // cut off
      {"\xC3(", 0xFFFD, 1, false},             // no continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const DecodedRune d = decodeRune(c.text);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
    // utf8SequenceLength reports multi-byte sequences only: 2 for C3 A9, but 0 for plain a and for
    // malformed bytes.
    EXPECT_EQ(utf8SequenceLength(c.text), c.valid && c.length > 1 ? c.length : 0);
  }
}

TEST(Utf8, PrefixEndsWhereACharacterBegins) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::size_t limit;
    std::string_view prefix;
  };
  // In the last case the limit 5 falls on a continuation byte; three steps back reach 5 - 3 = 2,
  // so two bytes stay.
  const Case cases[] = {
      {"shorter than the limit", "abc", 5, "abc"},
      {"exactly the limit", "abc", 3, "abc"},
      {"ASCII cut", "abcdef", 4, "abcd"},
      {"empty limit", "abc", 0, ""},
      {"inside a two-byte character", "a\xC3\xA9", 2, "a"},
      {"inside a three-byte character", "ab\xE6\xA8\xA1", 4, "ab"},
      {"inside a four-byte character",
       "a\xF0\x9F\x98\x80"
       "b",
       4, "a"},
      {"after a character",
       "a\xC3\xA9"
       "b",
       3, "a\xC3\xA9"},
      // Not UTF-8: at most three bytes go back.
      {"stray continuation bytes", "a\x80\x80\x80\x80\x80", 5, "a\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8Prefix(c.text, c.limit), c.prefix);
  }
}

TEST(Utf8, EncodingRoundTrips) {
  // Values around the length steps: 0x7F takes one byte and 0x80 two, 0x7FF two and 0x800 three,
  // 0x10000 four. U+FFFD itself must decode as valid.
  for (const char32_t rune : {U'\0', U'a', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                              char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    SCOPED_TRACE(static_cast<unsigned>(rune));
    std::string text;
    appendUtf8(text, rune);
    const DecodedRune d = decodeRune(text);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.rune, rune);
    EXPECT_EQ(d.length, text.size());
  }
}

}  // namespace
}  // namespace tarnvale
