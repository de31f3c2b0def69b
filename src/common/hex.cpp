/*
 * Converts between bytes and hexadecimal digits by arithmetic one way and a digit table the other.
 */
#include "common/hex.h"

#include <string_view>

namespace tarnvale {

namespace {
constexpr std::string_view kLowerDigits = "0123456789abcdef";
}  // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendLowerHex(std::string& out, std::uint8_t byte) {
  // For 0xAF the shift gives 10, 'a', and the mask below gives 15, 'f'.
  out += kLowerDigits[byte >> 4];
  out += kLowerDigits[byte & 0x0F];
}

std::string lowerHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) appendLowerHex(out, b);
  return out;
}

}  // namespace tarnvale
