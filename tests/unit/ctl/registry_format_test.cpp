/*
 * Checks the text and JSON that device list and device show print. The tests fill the row and
 * detail structs by hand, so no database is involved, and compare either the whole output or the
 * lines that matter.
 */
#include "ctl/registry_format.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/digest.h"

namespace tarnvale::tools {
namespace {

TEST(RegistryFormat, ListColumnsLineUp) {
  // Columns grow to their widest cell plus two spaces: "agg-east-0001" has 13 characters, so
  // APPLY_FROM starts after 15. An empty area or boot time prints as "-", which keeps every column
  // filled.
  const std::string text = formatDeviceList(
      {{"A7", "cloud", "local", "device", "2026-12-16 08:40:01.123"}, {"agg-east-0001", "local", "", "aggserv", ""}});
  EXPECT_EQ(text,
            "DEV_ID         APPLY_FROM  AREA   ROLE     LAST_BOOT\n"
            "A7             cloud       local  device   2026-12-16 08:40:01.123\n"
            "agg-east-0001  local       -      aggserv  -\n");
}

// The list for scripts: one object per device, in order, never booted as
// null, and bytes that are not UTF-8 made printable rather than dropped.
TEST(RegistryFormat, ListAsJson) {
  EXPECT_EQ(deviceListJson({}), "[]\n");
  const auto parsed = nlohmann::json::parse(deviceListJson(
      {{"A7", "cloud", "east", "device", "2026-12-16 08:40:01.123"}, {"G\xff", "local", "east", "aggserv", ""}}));
  ASSERT_EQ(parsed.size(), 2U);
  EXPECT_EQ(
      parsed[0].dump(),
      R"({"apply_from":"cloud","area":"east","dev_id":"A7","last_boot":"2026-12-16 08:40:01.123","role":"device"})");
  // The lone byte 0xff becomes U+FFFD, three bytes in UTF-8. Left as it was, it would not be valid
  // JSON text.
  EXPECT_EQ(parsed[1].at("dev_id"), "G\xef\xbf\xbd");
  EXPECT_TRUE(parsed[1].at("last_boot").is_null());
}

TEST(RegistryFormat, DetailsShowBootAndDocumentsWithTheirDigests) {
  DeviceDetails d;
  d.device.DevId = "A7";
  d.device.ApplyFrom = "cloud";
  d.device.Fib = model::JsonDocument(R"({"routes":[]})");
  // The Fib digest is computed from the same text, so it matches. The one for Nat is made up and
  // does not fit "{}", which is what makes the output say "(stale)". Kel is left unset and shows
  // as "(empty)".
  d.device.FibMd5 = store::md5Hex(R"({"routes":[]})");
  d.device.Nat = model::JsonDocument("{}");
  d.device.NatMd5 = "0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(d.device.AfterFind());
  d.booted = true;
  d.boot.Uuid = "6ba7b8109dad11d180b400c04fd430c8";
  const std::string text = formatDeviceDetails(d);
  EXPECT_NE(text.find("device:     A7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("apply_from: cloud\n"), std::string::npos);
  // The boot time is not set, so "-" follows "at".
  EXPECT_NE(text.find("last boot:  6ba7b810-9dad-11d1-80b4-00c04fd430c8 at -\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  fib.json       md5 " + store::md5Hex(R"({"routes":[]})") + "  {\"routes\":[]}\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  nat.json       md5 0123456789abcdef0123456789abcdef (stale)  {}\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  kel.json       md5 -                                 (empty)\n"), std::string::npos) << text;
}

// Only 32 lower-case hex digits without dashes get dashes put in. Anything else, even a UUID that
// already has dashes, is shown unchanged in quotes, so an odd stored value stands out.
TEST(RegistryFormat, BootUuids) {
  EXPECT_EQ(displayBootUuid("6ba7b8109dad11d180b400c04fd430c8"), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(displayBootUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"");
  EXPECT_EQ(displayBootUuid("6BA7B8109DAD11D180B400C04FD430C8"), "\"6BA7B8109DAD11D180B400C04FD430C8\"");
  EXPECT_EQ(displayBootUuid(""), "\"\"");
}

}  // namespace
}  // namespace tarnvale::tools
