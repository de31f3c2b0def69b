/*
 * Checks that bytes print as lowercase hex pairs and that single hex digits read back to their
 * values.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <array>

namespace tarnvale {
namespace {

TEST(Hex, TwoLowercaseDigitsPerByteHighHalfFirst) {
  // 0x00 and 0x0f need their leading zero, or the pairs would shift.
  const std::array<std::uint8_t, 5> bytes{0x00, 0x0f, 0xa0, 0x9b, 0xff};
  EXPECT_EQ(lowerHex(bytes), "000fa09bff");
  EXPECT_EQ(lowerHex({}), "");
}

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int expected = -1;
    if (ch >= '0' && ch <= '9') expected = ch - '0';
    if (ch >= 'a' && ch <= 'f') expected = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') expected = ch - 'A' + 10;
    EXPECT_EQ(hexDigitValue(ch), expected) << c;
  }
}

}  // namespace
}  // namespace tarnvale
