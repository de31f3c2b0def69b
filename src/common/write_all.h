#pragma once
// Writing a whole buffer to a descriptor, across short writes and signals.
#include <string_view>

namespace tarnvale {

// False when the descriptor refused the rest (closed pipe, full disk).
bool writeAll(int fd, std::string_view bytes);

}  // namespace tarnvale
