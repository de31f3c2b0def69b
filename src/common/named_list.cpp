/*
 * Joins the first names with commas and counts the rest: 12 items with a limit of 10 end in "and 2
 * more".
 */
#include "common/named_list.h"

namespace tarnvale {

std::string namedList(std::span<const std::string> items, std::size_t most) {
  std::string out;
  const std::size_t shown = items.size() <= most ? items.size() : most;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  if (shown < items.size()) out += " and " + std::to_string(items.size() - shown) + " more";
  return out;
}

}  // namespace tarnvale
