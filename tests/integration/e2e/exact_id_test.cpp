// A device is its exact id. Under the table's collation "a7", "A7 " and
// "Á7" equal "A7"; to the service each is another, unregistered device:
// none of its messages reads or writes A7's row, boot row or push.
#include <fmt/format.h>

#include <string>

#include "service_fixture.h"

namespace tarnvale::testing {
namespace {

constexpr const char* kA7Uuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kA7UuidHex = "6ba7b8109dad11d180b400c04fd430c8";
constexpr const char* kVariantUuid = "00000000-0000-0000-0000-0000000000a7";

using ExactId = ServiceTest;

std::string envelope(const std::string& uuid, const std::string& cmd, const std::string& data) {
  return fmt::format(R"({{"uuid":"{}","timestamp":1,"role":"device","cmd":"{}","data":{}}})", uuid, cmd, data);
}

TEST_F(ExactId, VariantsOfARegisteredIdAreOtherDevices) {
  struct Variant {
    const char* what;
    std::string devId;
  };
  const Variant variants[] = {
      {"letter case", "a7"},
      {"trailing space", "A7 "},
      {"accented letter",
       "\xc3\x81"  // Á
       "7"},
  };
  addDevice("A7", "cloud");
  addBootRow("A7", kA7UuidHex);
  const std::string rowBefore = column("A7", "CONCAT_WS('|', fib, fib_md5, nat, nat_md5, kel_md5)");
  const auto bootRowOfA7 = [this] {
    return db_->scalar("SELECT CONCAT(uuid, '|', updated_at) FROM boot_msgs WHERE dev_id = 'A7'").value_or("");
  };
  const std::string bootBefore = bootRowOfA7();

  int sentinel = 0;
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    const std::string base = "local/devid/" + v.devId;

    // Boot: not registered.
    device_->publish(base + "/notify/boot", ServiceTest::bootPayload(kVariantUuid, "dev_boot"));
    const auto replies = device_->waitForTopic(base + "/notify/boot/reply", 1, 20s);
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_NE(replies[0].payload.find(R"("data":{"code":2})"), std::string::npos) << replies[0].payload;

    // A configuration report, a digest report naming A7's boot UUID, a
    // stale file digest and an acknowledgement of A7's stored file.
    device_->publish(base + "/report/config",
                     envelope(kA7Uuid, "config", R"({"configs":[{"name":"fib.json","content":"{\"taken\":1}"}]})"));
    device_->publish(base + "/notify/config/md5",
                     envelope(kA7Uuid, "config_md5", R"({"cfgmd5s":[{"name":"fib.json","md5":"stale"}]})"));
    device_->publish(base + "/report/file/fib/md5", "stale");
    device_->publish(base + "/cmd/file/fib/content/md5", column("A7", "fib_md5"));

    // The lane handles messages in order: once an unregistered boot sent
    // after them is answered, all of the above were handled.
    const std::string last = fmt::format("local/devid/Z-exact-{}", sentinel++);
    device_->publish(last + "/notify/boot", ServiceTest::bootPayload(kVariantUuid, "dev_boot"));
    ASSERT_EQ(device_->waitForTopic(last + "/notify/boot/reply", 1, 20s).size(), 1U);

    EXPECT_EQ(column("A7", "CONCAT_WS('|', fib, fib_md5, nat, nat_md5, kel_md5)"), rowBefore);
    EXPECT_EQ(bootRowOfA7(), bootBefore) << "A7's boot row is untouched";
    EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM boot_msgs").value_or(""), "1") << "no boot row for the variant";
    EXPECT_TRUE(device_->waitForTopic(base + "/cmd/config/update", 1, 0ms).empty());
    EXPECT_TRUE(device_->waitForTopic(base + "/cmd/file/fib/content", 1, 0ms).empty());
    EXPECT_TRUE(waitForLog(v.devId + " fib md5 inexistence\n", 0ms));
  }
  EXPECT_EQ(countOccurrences(newLog(), "config saved"), 0);
}

// A variant's acknowledgement does not end the push to the registered device.
TEST_F(ExactId, AVariantsAcknowledgementLeavesThePushRunning) {
  addDevice("A7", "cloud");
  device_->publish("local/devid/A7/report/file/fib/md5", "stale");
  ASSERT_EQ(device_->waitForTopic("local/devid/A7/cmd/file/fib/content", 1, 20s).size(), 1U);
  for (const char* variant : {"a7", "A7 "}) {
    device_->publish(fmt::format("local/devid/{}/cmd/file/fib/content/md5", variant), column("A7", "fib_md5"));
  }
  // Still unacknowledged when its pause ends: sent again.
  EXPECT_EQ(device_->waitForTopic("local/devid/A7/cmd/file/fib/content", 2, 20s).size(), 2U);
  device_->publish("local/devid/A7/cmd/file/fib/content/md5", column("A7", "fib_md5"));
  ASSERT_TRUE(waitForLog("keldev updates config finished"));
}

// One device id is one device for pushes, whatever area its report names.
TEST_F(ExactId, StaleReportsUnderOtherAreasStartNoSecondPush) {
  addDevice("A7", "cloud");
  device_->publish("local/devid/A7/report/file/nat/md5", "stale");
  ASSERT_EQ(device_->waitForTopic("local/devid/A7/cmd/file/nat/content", 1, 20s).size(), 1U);
  for (const char* area : {"east", "west", "north"}) {
    device_->publish(fmt::format("{}/devid/A7/report/file/nat/md5", area), "stale");
    ASSERT_TRUE(waitForLog(fmt::format("{}/devid/A7 nat push is running, report dropped", area)));
  }
  EXPECT_TRUE(device_->waitForTopic("east/devid/A7/cmd/file/nat/content", 1, 0ms).empty());
  device_->publish("local/devid/A7/cmd/file/nat/content/md5", column("A7", "nat_md5"));
  ASSERT_TRUE(waitForLog("keldev updates config finished"));
}

}  // namespace
}  // namespace tarnvale::testing
