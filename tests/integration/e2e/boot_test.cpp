// Boot admission, end to end: what a booting device gets back, what the boot
// table holds afterwards, and the alert for an unregistered device.
#include <fmt/format.h>

#include <map>
#include <regex>
#include <set>

#include "service_fixture.h"

namespace tarnvale::testing {
namespace {

// These tests play a device against the running service: they seed device rows, publish boot
// notifications, and check the reply, the boot_msgs row, the log and the mail. The reply, or a log
// line where no reply can come, is awaited first, because the service works on its own while the
// test goes on. Several checks count all rows or all mails, so they need a start without leftovers
// from another test. Where silence is expected, a short wait has to run out before the test can
// pass.
constexpr const char* kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// The same UUID as kUuid without its dashes: replies carry the dashed form, boot_msgs the 32
// digits. Change both together.
constexpr const char* kUuidHex = "6ba7b8109dad11d180b400c04fd430c8";

using Boot = ServiceTest;

// The reply with its timestamp replaced by S.
std::string withoutTimestamp(const std::string& payload) {
  // The time differs on each run, so it is masked to let the whole payload be compared. Only a run
  // of digits is replaced: a quoted timestamp stays as it is, and 1.5 would turn into S.5, so both
  // still fail the comparison.
  return std::regex_replace(payload, std::regex(R"("timestamp":[0-9]+)"), R"("timestamp":S)");
}

TEST_F(Boot, RegisteredDevicesGetTheirCodeAndTheUuidIsStored) {
  struct Case {
    std::string devId;
    std::string applyFrom;
    std::string sentUuid;
    int code;
  };
  // One UUID in four spellings: upper case, bare digits, braces and the urn prefix. All must come
  // back in the dashed lower-case form. The source is matched by exact case: "cloud" gives 1 and
  // "local" 0, while "Cloud" and the empty string give 4, yet their boots are stored too.
  const Case cases[] = {
      {"A7", "cloud", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", 1},
      {"B3", "local", kUuidHex, 0},
      {"C1", "Cloud", std::string("{") + kUuid + "}", 4},
      {"C2", "", std::string("urn:uuid:") + kUuid, 4},
  };
  for (const auto& c : cases) addDevice(c.devId, c.applyFrom);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.devId);
    device_->publish(fmt::format("local/devid/{}/notify/boot", c.devId), bootPayload(c.sentUuid, "dev_boot"));
    const auto replies = device_->waitForTopic(fmt::format("local/devid/{}/notify/boot/reply", c.devId), 1, 20s);
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].qos, 2);
    EXPECT_FALSE(replies[0].retained);
    // Comparing the full string also pins the order of the keys and the absence of spaces. Doubled
    // braces are fmt's escape for one brace, so A7's reply ends in "data":{"code":1}}.
    EXPECT_EQ(withoutTimestamp(replies[0].payload),
              fmt::format(R"({{"uuid":"{}","timestamp":S,"role":"tarnvale","cmd":"dev_boot","data":{{"code":{}}}}})",
                          kUuid, c.code));
    // The server computes the age against its own NOW(), so the test machine's time zone plays no
    // part. A stamp written one hour off would show as about 3600 seconds, far beyond the 5
    // allowed.
    const auto rows = db_->query(fmt::format(
        "SELECT uuid, TIMESTAMPDIFF(SECOND, updated_at, NOW()) FROM boot_msgs WHERE dev_id = '{}'", c.devId));
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0][0], kUuidHex);
    // A NULL updated_at makes the difference NULL as well; this stops the test before the value is
    // dereferenced.
    ASSERT_TRUE(rows[0][1].has_value());
    EXPECT_LE(std::abs(std::stoi(*rows[0][1])), 5) << "updated_at is stamped in local time";
  }
  EXPECT_TRUE(waitForLog("C1 unknown apply from Cloud\n"));
  EXPECT_TRUE(waitForLog("C2 unknown apply from \n"));
}

TEST_F(Boot, SecondBootReplacesTheStoredUuid) {
  addDevice("A7", "cloud");
  // Both boots are sent without waiting in between, so the final row also depends on one device's
  // boots being handled in the order sent.
  for (const char* uuid : {kUuid, "00112233-4455-6677-8899-aabbccddeeff"}) {
    device_->publish("local/devid/A7/notify/boot", bootPayload(uuid, "dev_boot"));
  }
  ASSERT_EQ(device_->waitForTopic("local/devid/A7/notify/boot/reply", 2, 20s).size(), 2U);
  const auto rows = db_->query("SELECT uuid FROM boot_msgs WHERE dev_id = 'A7'");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0][0], "00112233445566778899aabbccddeeff");
}

TEST_F(Boot, AggregationServerIsAnsweredOnItsOwnTopic) {
  addDevice("G2", "cloud");
  device_->publish("east/aggid/G2/notify/boot", bootPayload(kUuid, "agg_boot"));
  const auto replies = device_->waitForTopic("east/aggid/G2/notify/boot/reply", 1, 20s);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(
      withoutTimestamp(replies[0].payload),
      fmt::format(R"({{"uuid":"{}","timestamp":S,"role":"tarnvale","cmd":"agg_boot","data":{{"code":1}}}})", kUuid));
}

TEST_F(Boot, UnregisteredDeviceGetsCodeTwoAndOneAlertMail) {
  device_->publish("local/devid/Z9/notify/boot", bootPayload(kUuid, "dev_boot"));
  const auto replies = device_->waitForTopic("local/devid/Z9/notify/boot/reply", 1, 30s);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_NE(replies[0].payload.find(R"("data":{"code":2})"), std::string::npos);
  EXPECT_TRUE(waitForLog("Z9 online but can't found in database\n"));
  // An unregistered device must leave no trace in the boot table.
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM boot_msgs"), "0");

  // The alert goes out on the mail worker, after the reply.
  ASSERT_TRUE(waitForLog("send mail successfully", 30s));
  const auto mails = mail_->newMails();
  ASSERT_EQ(mails.size(), 1U);
  const std::string& raw = mails[0].raw;
  EXPECT_NE(raw.find("\r\nSubject: 设备上线: local下的Z9未授权注册\r\n"), std::string::npos) << raw;
  const auto body = raw.substr(raw.find("\r\n\r\n") + 4);
  // regex_match has to cover the entire body, so an additional line, such as a count of suppressed
  // alerts, would fail here.
  EXPECT_TRUE(std::regex_match(body, std::regex("Z9\r\n\r\nFrom: tarnvale\r\nTimestamp: [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                "[0-9]{2}:[0-9]{2}:[0-9]{2}\r\n")))
      << body;
  // One mail addresses three recipients in its envelope, which is why a single mail is expected
  // above.
  EXPECT_EQ(mails[0].envelope["rcpt_tos"].size(), 3U);
}

TEST_F(Boot, EmptyDeviceIdIsUnregisteredEvenWithAnEmptyRow) {
  // The row matches the empty id taken from between the two slashes. Code 2 instead of 1 shows
  // that this row does not count as a registration.
  addDevice("", "cloud");
  device_->publish("local/devid//notify/boot", bootPayload(kUuid, "dev_boot"));
  const auto replies = device_->waitForTopic("local/devid//notify/boot/reply", 1, 30s);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_NE(replies[0].payload.find(R"("code":2)"), std::string::npos);
  ASSERT_TRUE(waitForLog("send mail successfully", 30s));
  EXPECT_EQ(mail_->newMails().size(), 1U);
}

TEST_F(Boot, NotificationWithoutUuidOrDataIsAdmittedWithTheZeroUuid) {
  addDevice("A7", "local");
  device_->publish("local/devid/A7/notify/boot", R"({"cmd":"dev_boot"})");
  const auto replies = device_->waitForTopic("local/devid/A7/notify/boot/reply", 1, 20s);
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(withoutTimestamp(replies[0].payload),
            R"({"uuid":"00000000-0000-0000-0000-000000000000","timestamp":S,"role":"tarnvale","cmd":"dev_boot",)"
            R"("data":{"code":0}})");
  // The missing UUID is stored as 32 zeros, not as NULL or an empty string.
  EXPECT_EQ(db_->scalar("SELECT uuid FROM boot_msgs WHERE dev_id = 'A7'"), std::string(32, '0'));
}

TEST_F(Boot, RejectedNotificationsGetNoReply) {
  addDevice("A7", "cloud");
  struct Case {
    std::string payload;
    std::string logLine;
  };
  // An empty logLine means that only the missing reply is checked. The null UUID gets as far as
  // the command check, which then reports the absent cmd as "". The UUID in the sixth case is one
  // digit short, 35 characters instead of 36.
  const Case cases[] = {
      {bootPayload(kUuid, "boot"), "invalid cmd \"boot\""},
      {bootPayload(kUuid, "DEV_BOOT"), "invalid cmd \"DEV_BOOT\""},
      {R"({"uuid":null})", "invalid cmd \"\""},
      {"not json", ""},
      {R"({"cmd":"dev_boot","data":{"sw_versions":"1.0"}})", ""},
      {R"({"cmd":"dev_boot","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c"})", "uuid: incorrect UUID length: "},
      {R"({"cmd":"dev_boot","timestamp":1.5})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    device_->publish("local/devid/A7/notify/boot", c.payload);
  }
  // A good notification after them is answered, and is the only answer.
  device_->publish("local/devid/A7/notify/boot", bootPayload(kUuid, "dev_boot"));
  ASSERT_EQ(device_->waitForTopic("local/devid/A7/notify/boot/reply", 1, 20s).size(), 1U);
  // Asking for a second reply makes the call wait the full 500 ms; getting one back means no
  // rejected notification was answered late.
  EXPECT_EQ(device_->waitForTopic("local/devid/A7/notify/boot/reply", 2, 500ms).size(), 1U);
  for (const auto& c : cases) {
    if (!c.logLine.empty()) {
      EXPECT_TRUE(waitForLog(c.logLine)) << c.logLine;
    }
  }
  EXPECT_EQ(db_->scalar("SELECT COUNT(*) FROM boot_msgs"), "1");
}

TEST_F(Boot, UnknownRoleSegmentIsNotAnsweredOnAWildcardTopic) {
  addDevice("A7", "cloud");
  device_->publish("local/router/A7/notify/boot", bootPayload(kUuid, "dev_boot"));
  // The segment "router" turns into "+" in the reply topic, and MQTT forbids publishing to a
  // wildcard. With no reply to wait for, this log line is also what holds the test back until the
  // row can be read.
  EXPECT_TRUE(waitForLog("local/+/A7/notify/boot/reply"));
  // Admitted all the same: the UUID is stored; nothing reaches the broker.
  EXPECT_EQ(db_->scalar("SELECT uuid FROM boot_msgs WHERE dev_id = 'A7'"), kUuidHex);
  EXPECT_TRUE(device_->waitFor([](const ReceivedMessage&) { return true; }, 1, 500ms).empty());
}

TEST_F(Boot, BurstOfNotificationsIsAnsweredExactlyOnceEach) {
  constexpr int kDevices = 20;
  constexpr int kBoots = 1000;
  for (int d = 0; d < kDevices; ++d)
    db_->exec(fmt::format("INSERT INTO devices (dev_id, apply_from) VALUES ('D{}', 'cloud')", d));
  for (int i = 0; i < kBoots; ++i) {
    // Boot i goes to device i % 20, so D0 gets 0, 20, up to 980, and each device 50 in all. The
    // UUID is i padded to 12 digits, which makes every boot distinct.
    device_->publish(fmt::format("local/devid/D{}/notify/boot", i % kDevices),
                     bootPayload(fmt::format("00000000-0000-0000-0000-{:012d}", i), "dev_boot"));
  }
  const auto replies = device_->waitFor(
      [](const ReceivedMessage& m) {
        return m.topic.ends_with("/notify/boot/reply") && m.topic.starts_with("local/devid/D");
      },
      kBoots, 180s);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kBoots));
  std::map<std::string, int> perUuid;
  for (const auto& r : replies) {
    // The searched text is 8 characters long, so the UUID starts at +8 and runs for 36.
    const auto at = r.payload.find("\"uuid\":\"");
    ++perUuid[r.payload.substr(at + 8, 36)];
    EXPECT_NE(r.payload.find(R"("code":1)"), std::string::npos) << r.payload;
  }
  // The total alone could hide an error: one lost reply and one sent twice still make 1000, but
  // only 999 different UUIDs.
  EXPECT_EQ(perUuid.size(), static_cast<std::size_t>(kBoots));
  for (const auto& [uuid, n] : perUuid) EXPECT_EQ(n, 1) << uuid;
  // No topic filter applies here, so a stray message on another topic would also raise the count.
  EXPECT_EQ(device_->received(500ms).size(), static_cast<std::size_t>(kBoots)) << "no duplicates arrive later";
}

}  // namespace
}  // namespace tarnvale::testing
