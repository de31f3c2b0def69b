/*
 * Checks md5Hex against known digests, for texts from empty to 80 characters.
 */
#include "store/digest.h"

#include <gtest/gtest.h>

namespace tarnvale::store {
namespace {

TEST(Digest, Md5OfTextAsLowercaseHex) {
  struct Case {
    std::string text, md5;
  };
  // The last text is given its length, 3, because a plain literal would end at the zero byte; the
  // bytes after it must be hashed too.
  const Case cases[] = {
      // RFC 1321 test suite and a document
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(md5Hex(c.text), c.md5);
  }
}

}  // namespace
}  // namespace tarnvale::store
