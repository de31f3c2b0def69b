/*
 * Checks that sendMail reports a bad subject format as its own error, even with a sender built
 * from empty settings; "%%s" holds one placeholder and "%s %s %s" three, so both are refused.
 */
#include "mail/alert.h"

#include <gtest/gtest.h>

namespace tarnvale::mail {
namespace {

TEST(SendMail, RefusesAFormatWithoutExactlyTwoPlaceholders) {
  for (std::string_view format : {"设备上线: %s未授权注册", "", "no placeholder", "%s %s %s", "%%s"}) {
    SCOPED_TRACE(format);
    const MaybeError err = sendMail(SmtpSender({}, systemClock()), "local/devid/D7/notify/boot", "dev_boot", format,
                                    "D7", systemClock().wallNow());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text(), "wrong subject format");
    EXPECT_FALSE(err->isNotFound());
  }
}

}  // namespace
}  // namespace tarnvale::mail
