#pragma once
// Hexadecimal digits: lowercase when written, either case when read.
#include <cstdint>
#include <span>
#include <string>

namespace tarnvale {

// The value of one hexadecimal digit, or -1 for any other character.
int hexDigitValue(char c);

// Appends the two lowercase digits of `byte`, high half first.
void appendLowerHex(std::string& out, std::uint8_t byte);

// Two lowercase digits per byte, high half first.
std::string lowerHex(std::span<const std::uint8_t> bytes);

}  // namespace tarnvale
