/*
 * Compares two keys in one pass without building folded copies.
 */
#include "common/equal_fold.h"

namespace tarnvale {

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equalFold(std::string_view key, std::string_view fieldKey) {
  // Position in `key`, kept apart from the loop over `fieldKey` because a folded letter takes two
  // or three bytes: "ho\xC5\xBFt" has five bytes yet matches "host".
  std::size_t i = 0;
  for (const char field : fieldKey) {
    const char f = lowerAscii(field);
    if (i >= key.size()) return false;
    const char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (lowerAscii(c) != f) return false;
      ++i;
    } else if (f == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (f == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  // Rejects a longer key, such as "hosts" against "host".
  return i == key.size();
}

}  // namespace tarnvale
