/*
 * Compares whole diff texts for pairs of small inputs, each split into lines first, with fixed
 * labels A and B. Equal inputs must give an empty string, without even the two header lines.
 */
#include "ctl/unified_diff.h"

#include <gtest/gtest.h>

namespace tarnvale::tools {
namespace {

TEST(UnifiedDiff, MatchesDiffU) {
  struct Case {
    const char* what;
    std::string from, to, want;
  };
  const Case cases[] = {
      {"same", "a\nb\n", "a\nb\n", ""},
      {"both empty", "", "", ""},
      {"from nothing", "", "a\nb\n", "--- A\n+++ B\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"to nothing", "a\n", "", "--- A\n+++ B\n@@ -1 +0,0 @@\n-a\n"},
      {"one line changed", "1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nX\n6\n7\n8\n9\n",
       "--- A\n+++ B\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"},
      {"insertion", "a\nb\nc\n", "a\nb\nnew\nc\n", "--- A\n+++ B\n@@ -1,3 +1,4 @@\n a\n b\n+new\n c\n"},
      {"two changes far apart: two hunks", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n",
       "X\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\nY\n",
       "--- A\n+++ B\n@@ -1,4 +1,4 @@\n-1\n+X\n 2\n 3\n 4\n@@ -9,4 +9,4 @@\n 9\n 10\n 11\n-12\n+Y\n"},
      {"two changes close: one hunk", "1\n2\n3\n4\n5\n6\n7\n", "X\n2\n3\n4\n5\n6\nY\n",
       "--- A\n+++ B\n@@ -1,7 +1,7 @@\n-1\n+X\n 2\n 3\n 4\n 5\n 6\n-7\n+Y\n"},
      {"no final newline", "a", "b", "--- A\n+++ B\n@@ -1 +1 @@\n-a\n+b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unifiedDiff(splitLines(c.from), splitLines(c.to), "A", "B"), c.want);
  }
}

}  // namespace
}  // namespace tarnvale::tools
