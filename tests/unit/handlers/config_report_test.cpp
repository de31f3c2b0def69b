// Configuration report intake: what the handler hands the store, and what it
// logs for each outcome. Nothing is ever sent back to the device.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakes.h"
#include "handlers/handlers.h"
#include "log_entries.h"
#include "store/digest.h"
#include "support/log_capture.h"

namespace tarnvale::handlers::testing {
namespace {

using tarnvale::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;
using Op = FakeStore::Op;

// The configs go in as raw JSON, which lets tests pass lists, malformed entries or a wrong type.
// The UUID is fixed, and no test here stores a boot UUID to match it, because this handler does
// not check it.
std::string report(const std::string& configs) {
  return fmt::format(
      R"({{"uuid":"00112233-4455-6677-8899-aabbccddeeff","timestamp":1,"role":"device","cmd":"config","data":{{"configs":{}}}}})",
      configs);
}

TEST(ConfigReport, HandsTheStoreOneEntryPerNameAndLogsItSaved) {
  struct Case {
    const char* what;
    std::string topic;
    std::string payload;
    // Values are kept as JSON rather than text, so the table can tell null from "" and a number
    // from its digits.
    std::map<std::string, Json> handed;
  };
  // The kelnet.json case sends 2 and expects 2.0; nlohmann compares integers and floats by value,
  // so they are equal. For a repeated name only the last content is handed on: {"a":1} followed by
  // {"a":2} leaves {"a":2}.
  const Case cases[] = {
      {"documents as text",
       "local/devid/A7/report/config",
       report(R"([{"name":"fib.json","content":"{\"routes\": [1]}"},{"name":"nat.json","content":""}])"),
       {{"fib.json", "{\"routes\": [1]}"}, {"nat.json", ""}}},
      {"a later entry of the same name wins",
       "local/devid/A7/report/config",
       report(R"([{"name":"nat.json","content":"{\"a\":1}"},{"name":"nat.json","content":"{\"a\":2}"}])"),
       {{"nat.json", "{\"a\":2}"}}},
      {"null is handed on, to clear the column",
       "local/devid/A7/report/config",
       report(R"([{"name":"firewall.json","content":null}])"),
       {{"firewall.json", nullptr}}},
      {"other JSON values are handed on unchanged",
       "local/devid/A7/report/config",
       report(R"([{"name":"kel.json","content":{"k":[1,true]}},{"name":"kelnet.json","content":2}])"),
       {{"kel.json", Json{{"k", Json::array({1, true})}}}, {"kelnet.json", 2.0}}},
      {"names the store skips are handed on too",
       "local/devid/A7/report/config",
       report(R"([{"name":"notes","content":"x"}])"),
       {{"notes", "x"}}},
      {"empty list", "local/devid/A7/report/config", report("[]"), {}},
      {"no data", "local/devid/A7/report/config", R"({"cmd":"config"})", {}},
      {"data null", "local/devid/A7/report/config", R"({"cmd":"config","data":null})", {}},
      {"aggregation server",
       "east/aggid/A7/report/config",
       report(R"([{"name":"fib.json","content":"{}"}])"),
       {{"fib.json", "{}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    FakeContext fake;
    // The row must exist, or the fake's write would return not found and "config saved" would not
    // be logged.
    fake.store.addDevice("A7", "cloud");

    prConfigHandle(fake.ctx, message(c.topic, c.payload));

    // The write is the handler's only store call: it reads neither the device nor the boot UUID.
    EXPECT_THAT(fake.store.calls, ElementsAre(FakeStore::Call{Op::UpdateConfigs, "A7"}));
    ASSERT_EQ(fake.store.updates.size(), 1u);
    // The fake records the map as received, before it drops unknown names, which is why "notes"
    // can be seen here.
    EXPECT_EQ(fake.store.updates[0], c.handed);
    EXPECT_THAT(fake.publisher.published(), IsEmpty());
    // Reports are large: the entry line names the topic only.
    EXPECT_THAT(logEntries(log.text()), ElementsAre(LogEntry{"info", "prConfigHandle", c.topic + "\n"},
                                                    LogEntry{"info", "prConfigHandle", "A7 config saved"}));
  }
}

TEST(ConfigReport, NullClearsTheDocumentAndItsDigestFollows) {
  LogCapture log(4);
  FakeContext fake;
  fake.store.addDevice("A7", "cloud", {{"fib.json", "{\"r\":1}"}});
  prConfigHandle(fake.ctx,
                 message("local/devid/A7/report/config",
                         report(R"([{"name":"fib.json","content":null},{"name":"nat.json","content":"n"}])")));
  const auto& row = fake.store.devices.at("A7");
  EXPECT_EQ(row.documents.at("fib.json"), "");
  // The MD5 of empty text: a cleared document still has a digest, not an empty one.
  EXPECT_EQ(row.digests.at("fib.json"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(row.digests.at("nat.json"), store::md5Hex("n"));
}

// While a policy file's push runs to the device (a rollout's or a stale
// digest's), the report leaves that file as stored: the device's
// acknowledgement of the pushed text decides what it runs. The rest of the
// report is saved, under whatever area or role level the push went.
TEST(ConfigReport, APolicyFileWhosePushRunsKeepsWhatIsStored) {
  // The report itself always arrives under local/devid/A7. The second round runs the push under
  // east/aggid/A7, so the running push has to be found by device id and not by the whole prefix.
  for (const char* pushed : {"local/devid/A7", "east/aggid/A7"}) {
    SCOPED_TRACE(pushed);
    LogCapture log(4);
    FakeContext fake;
    fake.store.addDevice("A7", "cloud", {{"fib.json", "{\"new\":1}"}, {"nat.json", "{\"n\":1}"}});
    // The push is registered by the stem "fib", without .json. Its callback does nothing, so it
    // stays running while the report is handled.
    ASSERT_TRUE(fake.ctx.pushes.start(pushed, "fib", {[](PushStep) {}, nullptr}));

    // Both contents differ from the stored ones, so an unwanted save of fib.json or a lost one of
    // nat.json would show in the row.
    prConfigHandle(fake.ctx,
                   message("local/devid/A7/report/config", report(R"([{"name":"fib.json","content":"{\"old\":1}"},)"
                                                                  R"({"name":"nat.json","content":"{\"n\":2}"}])")));

    const auto& row = fake.store.devices.at("A7");
    EXPECT_EQ(row.documents.at("fib.json"), "{\"new\":1}");
    EXPECT_EQ(row.digests.at("fib.json"), store::md5Hex("{\"new\":1}"));
    EXPECT_EQ(row.documents.at("nat.json"), "{\"n\":2}");
    // The message names the prefix the report came from, even when the push runs under east/aggid.
    // "A7 config saved" is still logged because the rest was written.
    EXPECT_THAT(messagesAt(logEntries(log.text()), "info"),
                ElementsAre("local/devid/A7/report/config\n",
                            "local/devid/A7 fib.json of the report not saved: its push is running", "A7 config saved"));
  }
}

TEST(ConfigReport, FailuresAreLoggedAndNothingIsSaid) {
  struct Case {
    const char* what;
    std::string topic;
    std::string payload;
    std::optional<std::string> storeError;  // injected into the write
    bool written;                           // the store was asked to write
    std::vector<std::string> errors;
  };
  // Z9 has no row, so its write is attempted and answered with not found. The refusal in the
  // second case has to be injected, since the fake accepts malformed document text. Commands are
  // matched case-sensitively, and a missing one is reported as "".
  const Case cases[] = {
      {"no device row",
       "local/devid/Z9/report/config",
       report(R"([{"name":"fib.json","content":"{}"}])"),
       std::nullopt,
       true,
       {"record not found"}},
      {"the database refuses a document",
       "local/devid/A7/report/config",
       report(R"([{"name":"fib.json","content":"{not json"}])"),
       "Error 4025: CONSTRAINT `devices.fib` failed",
       true,
       {"Error 4025: CONSTRAINT `devices.fib` failed"}},
      {"wrong command",
       "local/devid/A7/report/config",
       R"({"cmd":"Config","data":{"configs":[]}})",
       std::nullopt,
       false,
       {R"(invalid cmd "Config")"}},
      {"missing command",
       "local/devid/A7/report/config",
       R"({"data":{"configs":[]}})",
       std::nullopt,
       false,
       {R"(invalid cmd "")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    FakeContext fake;
    fake.store.addDevice("A7", "cloud");
    if (c.storeError) fake.store.fail(Op::UpdateConfigs, *c.storeError);

    prConfigHandle(fake.ctx, message(c.topic, c.payload));

    // The fake records an update before it fails, so a count of one means the write was attempted,
    // not that it succeeded.
    EXPECT_EQ(fake.store.updates.size(), c.written ? 1u : 0u);
    const auto entries = logEntries(log.text());
    EXPECT_THAT(messagesAt(entries, "error"), ::testing::ElementsAreArray(c.errors));
    // The entry line is logged before the command is checked, so it appears even for a rejected
    // message.
    EXPECT_THAT(messagesAt(entries, "info"), ElementsAre(c.topic + "\n")) << "no \"config saved\"";
  }
}

TEST(ConfigReport, UndecodablePayloadIsLoggedTwiceAndNotStored) {
  // Three ways to be undecodable: broken JSON, configs as an object instead of a list, and a name
  // that is not a string. One bad entry rejects the whole report.
  for (const std::string& payload :
       {std::string("{"), report(R"({"name":"fib.json"})"), report(R"([{"name":1,"content":"x"}])")}) {
    SCOPED_TRACE(payload);
    LogCapture log(4);
    FakeContext fake;
    fake.store.addDevice("A7", "cloud");

    prConfigHandle(fake.ctx, message("local/devid/A7/report/config", payload));

    EXPECT_THAT(fake.store.calls, IsEmpty());
    const auto errors = messagesAt(logEntries(log.text()), "error");
    ASSERT_EQ(errors.size(), 2u) << log.text();
    EXPECT_EQ(errors[0], errors[1]);
  }
}

}  // namespace
}  // namespace tarnvale::handlers::testing
