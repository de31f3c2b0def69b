#pragma once
// The digest of a stored document: MD5 of its text, 32 lowercase hex digits.
#include <string>
#include <string_view>

namespace tarnvale::store {

std::string md5Hex(std::string_view text);

}  // namespace tarnvale::store
