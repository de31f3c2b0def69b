/*
 * Turns bytes into lowercase hex text through a digit table: 0x4f gives "4f", and an empty span
 * gives an empty string.
 */
#include "service/hex.h"

#include <string_view>

namespace tarnvale::service {

std::string lowerHex(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace tarnvale::service
