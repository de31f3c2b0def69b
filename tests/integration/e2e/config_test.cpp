// Configuration reports and digest reconciliation, end to end.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <set>

#include "service_fixture.h"

namespace tarnvale::testing {
namespace {

// One UUID in two spellings: messages carry the dashed form, while the boot row is given the same
// 32 hex digits without dashes.
constexpr const char* kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kUuidHex = "6ba7b8109dad11d180b400c04fd430c8";

using ConfigReport = ServiceTest;
using ConfigDigest = ServiceTest;

std::string upper(std::string text) {
  // toupper() is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The argument goes into the envelope as raw JSON, so callers pass a whole array and must escape
// quotes inside each content string themselves.
std::string report(const std::string& configs) {
  return fmt::format(R"({{"uuid":"{}","timestamp":1,"role":"device","cmd":"config","data":{{"configs":{}}}}})", kUuid,
                     configs);
}

std::string digests(const std::string& cmd, const std::string& uuid, const std::string& cfgmd5s) {
  return fmt::format(R"({{"uuid":"{}","timestamp":1,"role":"device","cmd":"{}","data":{{"cfgmd5s":{}}}}})", uuid, cmd,
                     cfgmd5s);
}

TEST_F(ConfigReport, StoresDocumentsAndRecomputesEveryDigest) {
  addDevice("A7", "cloud");
  // The report below never mentions kel, so only a recomputation of all digests can replace this
  // stale one. The old updated_at makes any change to that column visible.
  db_->exec("UPDATE devices SET kel_md5 = 'stale', updated_at = '2020-01-02 03:04:05' WHERE dev_id = 'A7'");
  device_->publish(
      "local/devid/A7/report/config",
      report(R"([{"name":"fib.json","content":"{\"routes\": [1]}"},{"name":"nat.json","content":"{\"a\":1}"},)"
             R"({"name":"nat.json","content":"{\"a\":2}"},{"name":"notes","content":"\"x\""},)"
             R"({"name":"firewall.json","content":null}])"));
  ASSERT_TRUE(waitForLog("A7 config saved"));
  EXPECT_EQ(column("A7", "fib"), "{\"routes\": [1]}");
  // nat.json is reported twice, with 1 and then 2, so finding a 2 means the second entry was
  // stored.
  EXPECT_EQ(column("A7", "nat").find("2") != std::string::npos, true) << "the later entry of a name wins";
  EXPECT_EQ(column("A7", "firewall"), "<NULL>");
  // An entry named notes, without the .json ending, must not reach the column of that name.
  EXPECT_EQ(column("A7", "notes"), "<NULL>");
  EXPECT_EQ(column("A7", "updated_at"), "2020-01-02 03:04:05.000");
  for (const char* doc : {"kel", "kelmdm", "kelnet", "keldev", "fib", "nat", "firewall"}) {
    SCOPED_TRACE(doc);
    // MD5(NULL) is NULL in SQL. COALESCE makes the expected digest of the nulled firewall document
    // that of an empty string instead.
    EXPECT_EQ(column("A7", fmt::format("{}_md5", doc)), column("A7", fmt::format("MD5(COALESCE({}, ''))", doc)));
  }
}

TEST_F(ConfigReport, EmptyReportStillRewritesTheDigests) {
  addDevice("A7", "cloud");
  db_->exec("UPDATE devices SET fib_md5 = 'stale' WHERE dev_id = 'A7'");
  // This payload has no data object at all, so nothing but the digests can change; the stale
  // fib_md5 set above shows whether they did.
  device_->publish("east/aggid/A7/report/config", R"({"cmd":"config"})");
  ASSERT_TRUE(waitForLog("A7 config saved"));
  EXPECT_EQ(column("A7", "fib_md5"), column("A7", "MD5(fib)"));
}

TEST_F(ConfigReport, FailuresStoreNothing) {
  addDevice("A7", "cloud");
  const std::string before = column("A7", "CONCAT_WS('|', fib, fib_md5, nat, nat_md5)");
  device_->publish("local/devid/Z9/report/config", report(R"([{"name":"fib.json","content":"{}"}])"));
  ASSERT_TRUE(waitForLog("record not found"));
  device_->publish("local/devid/A7/report/config", report(R"([{"name":"fib.json","content":"{not json"}])"));
  device_->publish("local/devid/A7/report/config", R"({"cmd":"Config","data":{"configs":[]}})");
  // The wrongly cased cmd was published last. With reports handled in order, its log line means
  // the malformed fib.json before it has been dealt with too, so the checks below are not
  // premature.
  ASSERT_TRUE(waitForLog("invalid cmd \"Config\""));
  EXPECT_EQ(countOccurrences(newLog(), "config saved"), 0);
  EXPECT_EQ(column("A7", "CONCAT_WS('|', fib, fib_md5, nat, nat_md5)"), before);
}

TEST_F(ConfigDigest, DifferingDigestsAreAnsweredWithTheStoredDocuments) {
  // The characters <, & and > are in the document for the escaping check at the end of the loop.
  addDevice("A7", "cloud", "{\"a\": \"<&>\"}");
  addBootRow("A7", kUuidHex);
  const std::string fibMd5 = column("A7", "fib_md5");
  const std::string natMd5 = column("A7", "nat_md5");
  const std::string fwMd5 = column("A7", "firewall_md5");
  for (const char* kind : {"notify", "report"}) {
    SCOPED_TRACE(kind);
    // Drops the command received in the previous round, which would otherwise satisfy the wait for
    // one message below.
    device_->clear();
    // fib.json comes first with its right digest and again with 0, so its later entry decides.
    // nat.json has the right digest in capitals, which counts as differing. firewall.json matches
    // and is left out of the answer, and route.json is unknown. That leaves fib.json and nat.json.
    const std::string cfgmd5s = fmt::format(
        R"([{{"name":"fib.json","md5":"{}"}},{{"name":"nat.json","md5":"{}"}},{{"name":"firewall.json","md5":"{}"}},)"
        R"({{"name":"fib.json","md5":"{}"}},{{"name":"route.json","md5":"x"}}])",
        fibMd5, upper(natMd5), fwMd5, "0");
    // The notification also shows that the UUID may come in capitals.
    device_->publish(fmt::format("local/devid/A7/{}/config/md5", kind),
                     digests("config_md5", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8", cfgmd5s), 0);
    const auto commands = device_->waitForTopic("local/devid/A7/cmd/config/update", 1, 20s);
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_EQ(commands[0].qos, 2);
    const auto json = nlohmann::json::parse(commands[0].payload);
    EXPECT_EQ(json["uuid"], kUuid);
    EXPECT_EQ(json["role"], "tarnvale");
    EXPECT_EQ(json["cmd"], "config_update");
    std::set<std::string> names;
    for (const auto& cfg : json["data"]["configs"]) {
      names.insert(cfg["name"].get<std::string>());
      // Cutting the name at the dot gives the column: fib.json is compared with fib.
      EXPECT_EQ(cfg["content"].get<std::string>(),
                column("A7", cfg["name"].get<std::string>().substr(0, cfg["name"].get<std::string>().find('.'))));
    }
    EXPECT_EQ(names, (std::set<std::string>{"fib.json", "nat.json"}));
    // Searched in the raw payload, because parsing would turn the escapes back into <&> and hide
    // whether they were sent.
    EXPECT_NE(commands[0].payload.find("\\u003c\\u0026\\u003e"), std::string::npos) << commands[0].payload;
  }
  // Both warnings come from a callback inside the handler; they name it.
  EXPECT_TRUE(waitForLog(".pnConfigMd5Handle() route.json config no found in database\n"));
  EXPECT_TRUE(waitForLog(".prConfigMd5Handle() A7 route.json config no found in database\n"));
}

TEST_F(ConfigDigest, MatchingDigestsSendNothing) {
  addDevice("A7", "cloud");
  addBootRow("A7", kUuidHex);
  const std::string cfgmd5s = fmt::format(R"([{{"name":"fib.json","md5":"{}"}}])", column("A7", "fib_md5"));
  device_->publish("local/devid/A7/notify/config/md5", digests("config_md5", kUuid, cfgmd5s), 0);
  device_->publish("local/devid/A7/report/config/md5", digests("config_md5", kUuid, cfgmd5s), 0);
  device_->publish("local/devid/A7/report/config/md5", R"({"cmd":"config_md5"})", 0);
  // The last message has no digests to compare; its log line shows the service has received it.
  // The 500 ms wait after that gives a wrongly sent command time to arrive.
  ASSERT_TRUE(waitForLog("local/devid/A7/report/config/md5\n{\"cmd\":\"config_md5\"}"));
  EXPECT_TRUE(device_->waitForTopic("local/devid/A7/cmd/config/update", 1, 500ms).empty());
}

TEST_F(ConfigDigest, NotificationNeedsTheCurrentBootUuid) {
  addDevice("A7", "cloud");
  addDevice("N0", "cloud");
  addBootRow("A7", kUuidHex);
  // No MD5 hex digest equals 0, so this entry differs whatever the device has stored.
  const std::string differing = R"([{"name":"fib.json","md5":"0"}])";
  device_->publish("local/devid/A7/notify/config/md5",
                   digests("config_md5", "00112233-4455-6677-8899-aabbccddeeff", differing), 0);
  // A7 has a boot row holding another UUID, while N0 has none, so the two notifications are
  // refused with different log lines.
  device_->publish("local/devid/N0/notify/config/md5", digests("config_md5", kUuid, differing), 0);
  ASSERT_TRUE(waitForLog("invalid uuid 00112233-4455-6677-8899-aabbccddeeff\n"));
  ASSERT_TRUE(waitForLog("can't found uuid of N0\n"));
  // A report from the never-booted device is refused only because something differs.
  device_->publish("local/devid/N0/report/config/md5", digests("config_md5", kUuid, differing), 0);
  // The notification from N0 already logged this line once, so the wait asks for a second
  // occurrence.
  ASSERT_TRUE(waitForLog("can't found uuid of N0\n", 20s, 2));
  // A report carries the boot UUID whatever its envelope says.
  device_->publish("local/devid/A7/report/config/md5",
                   digests("config_md5", "00112233-4455-6677-8899-aabbccddeeff", differing), 0);
  // Nothing was cleared since the refused notification for A7, so a command sent in answer to it
  // would be counted here as well.
  const auto commands = device_->waitForTopic("local/devid/A7/cmd/config/update", 1, 20s);
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(nlohmann::json::parse(commands[0].payload)["uuid"], kUuid);
}

}  // namespace
}  // namespace tarnvale::testing
