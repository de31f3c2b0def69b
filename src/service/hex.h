#pragma once
// Lowercase hexadecimal text of bytes: two digits per byte, high half first.
#include <cstdint>
#include <span>
#include <string>

namespace tarnvale::service {

std::string lowerHex(std::span<const std::uint8_t> bytes);

}  // namespace tarnvale::service
