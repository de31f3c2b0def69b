#pragma once
// Matching a JSON key to a record field's key without regard to letter case,
// for the configuration file and the device messages alike.
#include <string_view>

namespace tarnvale {

// Whether `key` equals `fieldKey` (ASCII) under simple case folding: ASCII
// letters of either case, and the two non-ASCII letters that fold onto ASCII
// ones, U+017F (long s) onto 's' and U+212A (Kelvin sign) onto 'k'.
bool equalFold(std::string_view key, std::string_view fieldKey);

}  // namespace tarnvale
