#pragma once
// Names in an error line: a few in full, the rest counted, so that a line
// about thousands of devices stays one readable line.
#include <cstddef>
#include <span>
#include <string>

namespace tarnvale {

// "a, b, c" for up to `most` items; beyond them "a, b, c and 7 more".
std::string namedList(std::span<const std::string> items, std::size_t most = 10);

}  // namespace tarnvale
