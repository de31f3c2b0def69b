/*
 * Checks that namedList joins up to a given number of items with commas and counts those left
 * over.
 */
#include "common/named_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvale {
namespace {

TEST(NamedList, NamesAFewAndCountsTheRest) {
  struct Case {
    std::vector<std::string> items;
    std::size_t most;
    std::string text;
  };
  // Five items with a limit of 2 name two and leave 5 - 2 = 3 more.
  const Case cases[] = {
      {{}, 3, ""},
      {{"A1"}, 3, "A1"},
      {{"A1", "A2", "A3"}, 3, "A1, A2, A3"},
      {{"A1", "A2", "A3", "A4"}, 3, "A1, A2, A3 and 1 more"},
      {{"A1", "A2", "A3", "A4", "A5"}, 2, "A1, A2 and 3 more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(namedList(c.items, c.most), c.text);
  }
}

}  // namespace
}  // namespace tarnvale
