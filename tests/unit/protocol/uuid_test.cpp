/*
 * Checks two ways of turning text into a 16-byte UUID, and the way back to text. parseUuid is
 * strict: it returns a value together with an error, and the tests look at the error before they
 * rely on the value. convert2Uuid is lenient: it reports nothing and keeps whatever bytes it
 * decoded before the first bad pair. Results are mostly compared through toString, so a change in
 * its output format would fail tests of both functions.
 */
#include "protocol/uuid.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnvale::protocol {
namespace {

// Bytes stand in the order in which the text shows them, so 0x6b is both the first byte and the
// first two digits. No group is byte-swapped, not even the leading 6ba7b810.
constexpr Uuid kSample{
    {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};

// The forms differ in length: 32 bare digits, 36 with dashes, 38 with braces, 41 for the URN
// prefix plus bare digits and 45 for the prefix plus dashes. Digits may mix cases, and toString
// gives the same lowercase dashed text for each.
TEST(ParseUuid, AcceptsEveryFormInEitherCase) {
  const std::string_view kForms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7B810-9Dad-11d1-80b4-00C04fd430c8",      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7B8109DAD11D180B400C04FD430C8",          "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",    "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8", "urn:uuid:6BA7B8109DAD11D180B400C04FD430C8",
  };
  for (const auto form : kForms) {
    SCOPED_TRACE(form);
    const auto parsed = parseUuid(form);
    // The streamed message is evaluated only when the assertion fails, so the error is
    // dereferenced only when there is one.
    ASSERT_FALSE(parsed.error) << parsed.error->text();
    EXPECT_EQ(parsed.value, kSample);
    EXPECT_EQ(parsed.value.toString(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  }
}

// The third group starts with the version digit and the fourth with the variant bits. Values such
// as f and 0 there must parse and come back unchanged. The inputs are already lowercase and
// dashed, so each can serve as its own expected output.
TEST(ParseUuid, IgnoresVersionAndVariantBits) {
  const std::string_view kTexts[] = {"00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff",
                                     "12345678-1234-f234-0234-123456789abc"};
  for (const auto text : kTexts) {
    SCOPED_TRACE(text);
    const auto parsed = parseUuid(text);
    ASSERT_FALSE(parsed.error) << parsed.error->text();
    EXPECT_EQ(parsed.value.toString(), text);
  }
}

// Checks run in the order length, punctuation, digits, and the first that fails decides the
// message. In "6ba7b810-9dad-11-1-80b4-..." the four required dashes are in place, so the extra
// one at index 16 is reported as a bad digit. With two bad digits the leftmost is named: g, not z.
TEST(ParseUuid, NamesTheWholeTextOrTheBadDigit) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Expected texts are exact: the format error has a colon after "format" for URN lengths but none
  // for the dashed and braced ones. A byte above 0x7F is named as the code point of equal value,
  // so \xe9 gives U+00E9, quoted in UTF-8. The NUL row passes its length, 32, because a plain
  // literal would end at the NUL. Literals are split after \xe9 and its like, or the following
  // "ab" would join the escape.
  const Case kCases[] = {
      // Lengths with no form.
      {"", "uuid: incorrect UUID length: "},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "uuid: incorrect UUID length: 6ba7b810-9dad-11d1-80b4-00c04fd430c"},
      {"6ba7b8109dad11d180b400c04fd430c", "uuid: incorrect UUID length: 6ba7b8109dad11d180b400c04fd430c"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a", "uuid: incorrect UUID length: 6ba7b810-9dad-11d1-80b4-00c04fd430c8a"},
      // Canonical: dashes at 8, 13, 18 and 23, checked before the digits.
      {"6ba7b810 9dad-11d1-80b4-00c04fd430c8", "uuid: incorrect UUID format 6ba7b810 9dad-11d1-80b4-00c04fd430c8"},
      {"6ba7b810-9dad-11d1-80b4g00c04fd430c8", "uuid: incorrect UUID format 6ba7b810-9dad-11d1-80b4g00c04fd430c8"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", "uuid: incorrect UUID format 6ba7b8109-dad-11d1-80b4-00c04fd430c8"},
      // A character that is not a digit, named by the hexadecimal decoder.
      {"6ba7b810-9dad-11d1-80b4-00c04fd430g8", "encoding/hex: invalid byte: U+0067 'g'"},
      {"gba7b810-9dad-11d1-80b4-00c04fd430z8", "encoding/hex: invalid byte: U+0067 'g'"},
      {"6ba7b810-9dad-11-1-80b4-00c04fd430c8", "encoding/hex: invalid byte: U+002D '-'"},
      {"6ba7b8109dad11d180b400c04fd430cX", "encoding/hex: invalid byte: U+0058 'X'"},
      {"6ba7b8109dad11d180b400c04fd430 8", "encoding/hex: invalid byte: U+0020 ' '"},
      {std::string_view("6ba7b8109dad11d180b400c04fd430\0"
                        "8",
                        32),
       "encoding/hex: invalid byte: U+0000"},
      {"6ba7b8109dad11d180b400c04fd43\xe9"
       "ab",
       "encoding/hex: invalid byte: U+00E9 '\xc3\xa9'"},
      {"6ba7b8109dad11d180b400c04fd43\xa0"
       "ab",
       "encoding/hex: invalid byte: U+00A0"},
      {"6ba7b8109dad11d180b400c04fd43\x85"
       "ab",
       "encoding/hex: invalid byte: U+0085"},
      // Braced.
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)", "uuid: incorrect UUID format (6ba7b810-9dad-11d1-80b4-00c04fd430c8)"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "uuid: incorrect UUID format {6ba7b810-9dad-11d1-80b4-00c04fd430c8]"},
      {"{6ba7b810_9dad-11d1-80b4-00c04fd430c8}", "uuid: incorrect UUID format {6ba7b810_9dad-11d1-80b4-00c04fd430c8}"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430cG}", "encoding/hex: invalid byte: U+0047 'G'"},
      // URN: the prefix exactly, in lowercase.
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       "uuid: incorrect UUID format: URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"URN:UUID:6ba7b8109dad11d180b400c04fd430c8",
       "uuid: incorrect UUID format: URN:UUID:6ba7b8109dad11d180b400c04fd430c8"},
      {"urn:uuid 6ba7b8109dad11d180b400c04fd430c8",
       "uuid: incorrect UUID format: urn:uuid 6ba7b8109dad11d180b400c04fd430c8"},
      {"urn:uuid:6ba7b810+9dad-11d1-80b4-00c04fd430c8",
       "uuid: incorrect UUID format: urn:uuid:6ba7b810+9dad-11d1-80b4-00c04fd430c8"},
      {"urn:uuid:6ba7b8109dad11d180b400c04fd430cq", "encoding/hex: invalid byte: U+0071 'q'"},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c~", "encoding/hex: invalid byte: U+007E '~'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseUuid(c.text);
    // Must be fatal, since the next line dereferences the error.
    ASSERT_TRUE(parsed.error);
    EXPECT_EQ(parsed.error->text(), c.error);
  }
}

TEST(Uuid, FormatsCanonicalLowercase) {
  EXPECT_EQ(Uuid{}.toString(), "00000000-0000-0000-0000-000000000000");
  Uuid ff;
  ff.bytes.fill(0xAB);
  EXPECT_EQ(ff.toString(), "abababab-abab-abab-abab-abababababab");
  // 32 digits plus 4 dashes.
  EXPECT_EQ(kSample.toString().size(), 36u);
}

// Decoding takes two digits per byte from the left, and bytes not reached stay zero. In
// "6ba7b0z0..." the pairs 6b, a7 and b0 are kept and z0 stops it, giving 6ba7b000. In "abc" the
// unpaired c is dropped. Short or empty text is therefore not an error, and a zero UUID can also
// mean that the first pair was bad.
TEST(Convert2Uuid, StopsAtTheFirstBadPair) {
  struct Case {
    std::string_view text;
    std::string_view uuid;
  };
  const Case kCases[] = {
      {"6ba7b8109dad11d180b400c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"6BA7B8109DAD11D180B400C04FD430C8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"", "00000000-0000-0000-0000-000000000000"},
      {"abc", "ab000000-0000-0000-0000-000000000000"},
      {"a", "00000000-0000-0000-0000-000000000000"},
      {"zz6ba7b8109dad11d180b400c04fd430", "00000000-0000-0000-0000-000000000000"},
      {"6ba7zz109dad11d180b400c04fd430c8", "6ba70000-0000-0000-0000-000000000000"},
      {"6ba7b0z09dad11d180b400c04fd430c8", "6ba7b000-0000-0000-0000-000000000000"},
      // Longer text: its first 16 decoded bytes; a bad pair beyond them does not matter.
      {"6ba7b8109dad11d180b400c04fd430c8ffee", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"6ba7b8109dad11d180b400c04fd430c8zz", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      // The canonical text is not what the table stores: its first dash stops decoding.
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-0000-0000-0000-000000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(convert2Uuid(c.text).toString(), c.uuid);
  }
}

TEST(Convert2Uuid, GivesBackTheStoredUuid) {
  std::string stored = kSample.toString();
  // Removes all four dashes, leaving the 32 digits. Left in, the first dash would end decoding
  // after four bytes.
  std::erase(stored, '-');
  EXPECT_EQ(convert2Uuid(stored), kSample);
}

}  // namespace
}  // namespace tarnvale::protocol
