/*
 * Checks the rules that tie a document's name to its column: the stem before the first dot names
 * the column, and documentIndex accepts only the seven known stems.
 */
#include "model/documents.h"

#include <gtest/gtest.h>

namespace tarnvale::model {
namespace {

TEST(Documents, StemIsThePartBeforeTheFirstDot) {
  struct Case {
    std::string_view name, stem;
  };
  const Case cases[] = {
      {"fib.json", "fib"}, {"fib", "fib"}, {"fib.x.y", "fib"}, {".json", ""}, {"", ""}, {"a.", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(columnStem(c.name), c.stem);
  }
}

TEST(Documents, OnlyTheSevenDocumentColumnsAreWritable) {
  struct Case {
    std::string_view name;
    std::optional<std::size_t> index;
  };
  // Matching is exact, with no trimming or change of case. The explicit length 5 keeps the NUL in
  // the name, which would otherwise end at "fib" and be accepted.
  const Case cases[] = {
      {"kel.json", 0},    {"kelmdm.json", 1},
      {"kelnet", 2},      {"keldev.x", 3},
      {"fib.json", 4},    {"nat.json", 5},
      {"firewall", 6},    {"notes", {}},
      {"kel_md5", {}},    {"apply_from", {}},
      {"", {}},           {"Fib.json", {}},
      {" fib.json", {}},  {std::string_view("fib\0x", 5), {}},
      {"dev_id", {}},     {"`fib`", {}},
      {"fib;drop", {}},   {"id", {}},
      {"updated_at", {}}, {"kelx.json", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(documentIndex(c.name), c.index);
  }
}

TEST(Documents, NamesColumnsAndDigestColumnsLineUp) {
  // The three arrays are used by one common index, so a new document needs its entry at the same
  // place in each.
  for (std::size_t i = 0; i < kDocumentNames.size(); ++i) {
    EXPECT_EQ(columnStem(kDocumentNames[i]), kDocumentColumns[i]);
    EXPECT_EQ(std::string(kDocumentColumns[i]) + "_md5", kDigestColumns[i]);
  }
}

}  // namespace
}  // namespace tarnvale::model
