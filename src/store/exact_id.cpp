/*
 * Builds WHERE conditions as text; bound values must follow the order of the placeholders, so for
 * ids a and b exactIdIn takes a, b, a, b, not a, a, b, b.
 */
#include "store/exact_id.h"

#include <fmt/format.h>

namespace tarnvale::store {

std::string exactId(std::string_view column, std::string_view value) {
  return fmt::format("{0} = {1} AND CAST({0} AS BINARY) = CAST({1} AS BINARY)", column, value);
}

std::string exactIdIn(std::string_view column, std::size_t n) {
  std::string plain;
  std::string binary;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      plain += ", ";
      binary += ", ";
    }
    plain += "?";
    binary += "CAST(? AS BINARY)";
  }
  return fmt::format("{0} IN ({1}) AND CAST({0} AS BINARY) IN ({2})", column, plain, binary);
}

}  // namespace tarnvale::store
