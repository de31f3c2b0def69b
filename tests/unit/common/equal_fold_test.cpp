/*
 * Checks equalFold against a table of key pairs: ASCII letters match in either case, and two
 * non-ASCII characters match the letters s and k they fold to.
 */
#include "common/equal_fold.h"

#include <gtest/gtest.h>

namespace tarnvale {
namespace {

TEST(EqualFold, LetterCaseAndTheTwoFoldsOntoAscii) {
  struct Case {
    std::string_view key, fieldKey;
    bool equal;
  };
  // An accented e stays unequal to e, and a key one letter shorter or longer fails.
  const Case cases[] = {
      {"logLevel", "logLevel", true},
      {"LOGLEVEL", "logLevel", true},
      {"loglevel", "logLevel", true},
      {"sw_versions", "sw_versions", true},
      {"SW_Versions", "sw_versions", true},
      {"\xC5\xBFw_versions", "sw_versions", true},  // long s
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // Kelvin sign
      {"\xC3\xA9", "e", false},
      {"logLeve", "logLevel", false},
      {"logLevels", "logLevel", false},
      {"", "", true},
      {"sw-versions", "sw_versions", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(equalFold(c.key, c.fieldKey), c.equal);
  }
}

}  // namespace
}  // namespace tarnvale
