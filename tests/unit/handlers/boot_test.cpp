// Boot admission: the code each booting device gets, what is stored, the
// alert for an unregistered device, and the notifications left unanswered.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes.h"
#include "handlers/handlers.h"
#include "log_entries.h"
#include "mail/alert_text.h"
#include "metrics/metrics.h"
#include "mqtt/batch_run.h"
#include "protocol/topic.h"
#include "support/log_capture.h"

namespace tarnvale::handlers::testing {
namespace {

using tarnvale::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Op = FakeStore::Op;

// The same UUID in its two forms: replies carry it with hyphens, while the store keeps the 32 hex
// digits alone.
constexpr const char* kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kUuidHex = "6ba7b8109dad11d180b400c04fd430c8";
// The text the fake store fails with; the handler is expected to log it unchanged.
constexpr const char* kDbDown = "dial tcp 127.0.0.1:3306: connect: connection refused";

// Doubled braces are how fmt writes a literal one. The id in the data is "x" throughout and never
// matches the topic, so a test that finds the right device shows that the id came from the topic.
std::string bootPayload(const std::string& uuid, const std::string& cmd) {
  return fmt::format(R"({{"uuid":"{}","timestamp":5,"role":"device","cmd":"{}","data":{{"id":"x","sw_versions":[]}}}})",
                     uuid, cmd);
}

// The devices every boot test starts with: one of each admission decision.
void addBootDevices(FakeStore& store) {
  // A7 and G2 lead to code 1, B3 to code 0, and C1 and C2 to code 4. Z9 is left out on purpose of
  // this list, as the tests use it for a device without a row.
  store.addDevice("A7", "cloud");
  store.addDevice("B3", "local");
  store.addDevice("G2", "cloud");
  store.addDevice("C1", "Cloud");
  store.addDevice("C2", "");
}

// Replies are compared as whole strings, so the order of the fields and the absence of spaces
// count too. The time is kNow and not the 5 that the device sent.
std::string reply(const std::string& uuid, const std::string& cmd, int code) {
  return fmt::format(R"({{"uuid":"{}","timestamp":{},"role":"tarnvale","cmd":"{}","data":{{"code":{}}}}})", uuid, kNow,
                     cmd, code);
}

TEST(Boot, AdmissionDecisions) {
  struct Case {
    const char* what;
    std::string topic;
    std::string payload;
    // The store call that is made to fail, or nullopt for a store that works.
    std::optional<Op> failing;
    std::string replyTopic;
    std::string replyBytes;
    std::optional<std::string> storedUuid;  // the boot row of the topic's device id, if any
    std::vector<std::string> errors;
  };
  // Code 4 has two kinds of cause. An apply_from other than exactly "cloud" or "local" still
  // stores the UUID, so "Cloud" and the empty value leave a row. A failed store call leaves none.
  // A message without a UUID is admitted with the zero one, stored as 32 zeros.
  const Case cases[] = {
      {"cloud",
       "local/devid/A7/notify/boot",
       bootPayload(kUuid, "dev_boot"),
       std::nullopt,
       "local/devid/A7/notify/boot/reply",
       reply(kUuid, "dev_boot", 1),
       kUuidHex,
       {}},
      {"local, UUID sent in capitals",
       "local/devid/B3/notify/boot",
       bootPayload("6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "dev_boot"),
       std::nullopt,
       "local/devid/B3/notify/boot/reply",
       reply(kUuid, "dev_boot", 0),
       kUuidHex,
       {}},
      {"aggregation server, bare UUID",
       "east/aggid/G2/notify/boot",
       bootPayload(kUuidHex, "agg_boot"),
       std::nullopt,
       "east/aggid/G2/notify/boot/reply",
       reply(kUuid, "agg_boot", 1),
       kUuidHex,
       {}},
      {"apply_from in another case",
       "local/devid/C1/notify/boot",
       bootPayload(kUuid, "dev_boot"),
       std::nullopt,
       "local/devid/C1/notify/boot/reply",
       reply(kUuid, "dev_boot", 4),
       kUuidHex,
       {"C1 unknown apply from Cloud\n"}},
      {"empty apply_from",
       "local/devid/C2/notify/boot",
       bootPayload(kUuid, "dev_boot"),
       std::nullopt,
       "local/devid/C2/notify/boot/reply",
       reply(kUuid, "dev_boot", 4),
       kUuidHex,
       {"C2 unknown apply from \n"}},
      {"no uuid and no data",
       "local/devid/A7/notify/boot",
       R"({"cmd":"dev_boot"})",
       std::nullopt,
       "local/devid/A7/notify/boot/reply",
       reply("00000000-0000-0000-0000-000000000000", "dev_boot", 1),
       std::string(32, '0'),
       {}},
      {"lookup fails",
       "local/devid/A7/notify/boot",
       bootPayload(kUuid, "dev_boot"),
       Op::GetApplyFrom,
       "local/devid/A7/notify/boot/reply",
       reply(kUuid, "dev_boot", 4),
       std::nullopt,
       {kDbDown}},
      {"storing the UUID fails",
       "local/devid/A7/notify/boot",
       bootPayload(kUuid, "dev_boot"),
       Op::SaveUuid,
       "local/devid/A7/notify/boot/reply",
       reply(kUuid, "dev_boot", 4),
       std::nullopt,
       {kDbDown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    FakeContext fake;
    addBootDevices(fake.store);
    // The failure is set after the devices are added and touches one kind of call, so with
    // SaveUuid the lookup before it still succeeds and the code 4 comes from the storing alone.
    if (c.failing) fake.store.fail(*c.failing, kDbDown);

    pnBootHandle(fake.ctx, message(c.topic, c.payload));

    const auto published = fake.publisher.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, c.replyTopic);
    EXPECT_EQ(published[0].qos, 2);
    // A retained reply would be kept by the broker and handed to later subscribers as if it
    // answered them.
    EXPECT_FALSE(published[0].retained);
    EXPECT_EQ(published[0].bytes, c.replyBytes);

    const auto devId = protocol::getAreaRoleDevIdFromTopic(c.topic).devId;
    const auto stored = fake.store.bootUuids.find(devId);
    // A missing row becomes nullopt, so the comparison also fails when a UUID was stored that
    // should not have been.
    EXPECT_EQ(stored == fake.store.bootUuids.end() ? std::nullopt : std::optional(stored->second), c.storedUuid);
    EXPECT_THAT(fake.alerts.raised(), IsEmpty());

    const auto entries = logEntries(log.text());
    EXPECT_THAT(messagesAt(entries, "error"), ::testing::ElementsAreArray(c.errors));
    EXPECT_THAT(functionsAt(entries, "error"), ::testing::Each(std::string("pnBootHandle")));
    // Two info lines frame the work, the message received first and the reply published last, with
    // the errors between them. The exact count rules out further lines at any captured level.
    ASSERT_EQ(entries.size(), 2 + c.errors.size()) << log.text();
    EXPECT_EQ(entries.front(), (LogEntry{"info", "pnBootHandle", c.topic + "\n" + c.payload}));
    EXPECT_EQ(entries.back(), (LogEntry{"info", "pub", c.replyTopic + " " + c.replyBytes}));
  }
}

// A device that is not found still gets an answer, code 2, along with one alert and an error line,
// but its UUID is not stored.
TEST(Boot, UnregisteredDeviceGetsCodeTwoAndOneAlert) {
  struct Case {
    const char* what;
    std::string topic;
    std::string devId;
    bool emptyRowExists;
  };
  // An empty device id counts as unregistered even if the table has a row for it: that row says
  // "cloud", which would give code 1 for a named device. The reply topic keeps the empty segment,
  // as in local/devid//notify/boot/reply.
  const Case cases[] = {
      {"no row", "local/devid/Z9/notify/boot", "Z9", false},
      {"empty device id", "local/devid//notify/boot", "", false},
      {"empty device id with an empty row", "local/devid//notify/boot", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    FakeContext fake;
    if (c.emptyRowExists) fake.store.addDevice("", "cloud");

    pnBootHandle(fake.ctx, message(c.topic, bootPayload(kUuid, "dev_boot")));

    const auto published = fake.publisher.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, c.topic + "/reply");
    EXPECT_EQ(published[0].bytes, reply(kUuid, "dev_boot", 2));
    EXPECT_THAT(fake.store.bootUuids, IsEmpty()) << "an unregistered device stores no UUID";
    // The exact list shows that the lookup is made even for an empty id and that no attempt to
    // save follows it.
    EXPECT_THAT(fake.store.calls, ElementsAre(FakeStore::Call{Op::GetApplyFrom, c.devId}));

    const auto alerts = fake.alerts.raised();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].alert.topic, c.topic);
    EXPECT_EQ(alerts[0].alert.cmd, "dev_boot");
    // The alert carries the format with its two places open, and composeSubject fills in the area
    // and then the device id. Changing the format means keeping both places in that order.
    EXPECT_EQ(alerts[0].alert.subjectFormat, "设备上线: %s下的%s未授权注册");
    EXPECT_EQ(alerts[0].alert.body, c.devId);
    EXPECT_EQ(mail::composeSubject(alerts[0].alert.subjectFormat, "local", c.devId),
              "设备上线: local下的" + c.devId + "未授权注册");
    // Only the end is compared, because the directory in front of the file name depends on the
    // build.
    EXPECT_THAT(alerts[0].originFile, ::testing::EndsWith("boot.cpp"));

    EXPECT_THAT(
        logEntries(log.text()),
        ::testing::Contains(LogEntry{"error", "pnBootHandle", c.devId + " online but can't found in database\n"}));
    EXPECT_EQ(alerts[0].originFunction, "pnBootHandle");
  }
}

TEST(Boot, RejectedNotificationsGetNoReplyAndTouchNothing) {
  struct Case {
    std::string payload;
    bool undecodable;   // logged twice: by the decoder and by the handler
    std::string error;  // empty: the JSON reader's own wording
  };
  // The command must match exactly, so capitals or a trailing space are refused. null and a
  // message with a null uuid do decode, to a message with an empty command, and therefore fail on
  // the command with a single error line. The UUID that is one digit short fails earlier, in the
  // decoder.
  const Case cases[] = {
      {bootPayload(kUuid, "boot"), false, R"(invalid cmd "boot")"},
      {bootPayload(kUuid, "DEV_BOOT"), false, R"(invalid cmd "DEV_BOOT")"},
      {bootPayload(kUuid, "dev_boot "), false, R"(invalid cmd "dev_boot ")"},
      {R"({"uuid":null})", false, R"(invalid cmd "")"},
      {"null", false, R"(invalid cmd "")"},
      {R"({"cmd":"dev_boot","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c"})", true,
       "uuid: incorrect UUID length: 6ba7b810-9dad-11d1-80b4-00c04fd430c"},
      {"not json", true, ""},
      {"[]", true, ""},
      {R"({"cmd":"dev_boot","data":{"sw_versions":"1.0"}})", true, ""},
      {R"({"cmd":"dev_boot","timestamp":1.5})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    LogCapture log(4);
    FakeContext fake;
    // A7 is registered, so the silence below is due to the message and not to an unknown device.
    fake.store.addDevice("A7", "cloud");

    pnBootHandle(fake.ctx, message("local/devid/A7/notify/boot", c.payload));

    EXPECT_THAT(fake.publisher.published(), IsEmpty());
    // Adding a device is not recorded as a call, so an empty list means the handler did not reach
    // the store.
    EXPECT_THAT(fake.store.calls, IsEmpty());
    EXPECT_THAT(fake.alerts.raised(), IsEmpty());
    const auto errors = messagesAt(logEntries(log.text()), "error");
    if (!c.undecodable) {
      EXPECT_THAT(errors, ElementsAre(c.error));
      continue;
    }
    ASSERT_EQ(errors.size(), 2u) << log.text();
    // The decoder and the handler must log the same text, so it can be compared even where the
    // wording belongs to the JSON reader and the case leaves it empty.
    EXPECT_EQ(errors[0], errors[1]);
    EXPECT_FALSE(errors[0].empty());
    if (!c.error.empty()) {
      EXPECT_EQ(errors[0], c.error);
    }
  }
}

// The UUID is stored whether or not the reply can be published, so a lost connection does not undo
// an admission.
TEST(Boot, AdmittedEvenWhenTheReplyCannotGoOut) {
  struct Case {
    const char* what;
    std::string topic;
    bool connected;
    std::string line;  // why nothing was published
  };
  // In the second case the role "router" turns into + in the reply topic. That is a wildcard,
  // which MQTT does not allow in a topic published to, so the publisher refuses it although it is
  // connected.
  const Case cases[] = {
      {"broker not connected", "local/devid/A7/notify/boot", false, "mqtt is not connected"},
      {"role segment outside the table", "local/router/A7/notify/boot", true,
       "refusing to publish on wildcard topic local/+/A7/notify/boot/reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    FakeContext fake;
    fake.store.addDevice("A7", "cloud");
    fake.publisher.setConnected(c.connected);

    pnBootHandle(fake.ctx, message(c.topic, bootPayload(kUuid, "dev_boot")));

    EXPECT_THAT(fake.publisher.published(), IsEmpty());
    // Indexing creates an empty string for a missing device, so a UUID that was not stored fails
    // the comparison.
    EXPECT_EQ(fake.store.bootUuids["A7"], kUuidHex);
    const auto entries = logEntries(log.text());
    ASSERT_EQ(entries.size(), 2u) << log.text();
    EXPECT_EQ(entries[1].message, c.line);
  }
}

// Boots handed over together: the same replies, in the same order, the
// same stored UUIDs, alerts, lines and error counts as when each is handled
// alone; and when recording them together fails, each is tried alone.
TEST(Boot, BootsTogetherAreAnsweredAsEachAlone) {
  // A7 boots twice with different UUIDs, so the result depends on the order. Between its two boots
  // stand an unregistered device, a message that does not decode, an unknown apply_from and a
  // wrong command, to show that a bad boot does not disturb its neighbours.
  const std::vector<mqtt::Message> boots{
      message("local/devid/A7/notify/boot", bootPayload("00000000-0000-0000-0000-000000000001", "dev_boot")),
      message("local/devid/B3/notify/boot", bootPayload(kUuid, "dev_boot")),
      message("local/devid/Z9/notify/boot", bootPayload(kUuid, "dev_boot")),
      message("local/devid/A7/notify/boot", "{not json"),
      message("local/devid/C1/notify/boot", bootPayload(kUuid, "dev_boot")),
      message("local/aggid/G2/notify/boot", bootPayload(kUuid, "agg_boot")),
      message("local/devid/B3/notify/boot", bootPayload(kUuid, "dev_reboot")),
      message("local/devid/A7/notify/boot", bootPayload("00000000-0000-0000-0000-000000000002", "dev_boot")),
  };
  struct Outcome {
    std::vector<Publication> published;
    std::map<std::string, std::string> stored;
    std::size_t alerts = 0;
    // A multiset ignores order but still counts repeats: the undecodable boot logs the same line
    // twice, which a plain set would merge into one.
    std::multiset<std::string> lines;  // "level function message": their order differs
    std::uint64_t handlerErrors = 0;
    std::vector<FakeStore::Call> calls;
  };
  // Each run has its own log, store, publisher and metrics, so the outcomes can be compared whole.
  // The failure hits only the joint save; the calls for single boots go on working.
  const auto run = [&](bool together, bool batchFails) {
    LogCapture log(4);
    FakeContext fake;
    addBootDevices(fake.store);
    if (batchFails) fake.store.fail(Op::SaveBoots, kDbDown);
    if (together) {
      mqtt::BatchRun batch(fake.metrics, boots);
      pnBootBatchHandle(fake.ctx, boots, batch);
    } else {
      for (const auto& m : boots) {
        // Handled alone, a boot is counted by the caller, both on arrival and on failure. The
        // batch branch adds no counts here, so they have to come from the batch handler and the
        // BatchRun it is given.
        fake.metrics.messageReceived(m.kind());
        if (pnBootHandle(fake.ctx, m).isError()) fake.metrics.handlerFailed();
      }
    }
    Outcome out{fake.publisher.published(),
                fake.store.bootUuids,
                fake.alerts.raised().size(),
                {},
                fake.metrics.snapshot().handlerErrors,
                fake.store.calls};
    for (const auto& e : logEntries(log.text())) {
      // Warnings are left out of the comparison, so one logged only on the batch path does not
      // count as a difference.
      if (e.level != "warning") out.lines.insert(e.level + " " + e.function + " " + e.message);
    }
    return out;
  };
  const Outcome alone = run(false, false);
  ASSERT_EQ(alone.published.size(), 6u) << "the bad JSON and the wrong command get no reply";
  // The later of A7's two boots wins, here and in the batch, where both are saved in one call.
  EXPECT_EQ(alone.stored.at("A7"), "00000000000000000000000000000002");
  // The four are the bad JSON, the wrong command, Z9 without a row and C1 with "Cloud". The last
  // two are failures for the metrics although they do get a reply.
  EXPECT_EQ(alone.handlerErrors, 4u);
  for (const bool batchFails : {false, true}) {
    SCOPED_TRACE(batchFails ? "recording them together fails" : "recorded together");
    const Outcome together = run(true, batchFails);
    ASSERT_EQ(together.published.size(), alone.published.size());
    // Comparing by index makes the order of the replies part of the check, not just their content.
    for (std::size_t i = 0; i < alone.published.size(); ++i) {
      EXPECT_EQ(together.published[i].topic, alone.published[i].topic);
      EXPECT_EQ(together.published[i].bytes, alone.published[i].bytes);
    }
    EXPECT_EQ(together.stored, alone.stored);
    EXPECT_EQ(together.alerts, alone.alerts);
    EXPECT_EQ(together.lines, alone.lines);
    EXPECT_EQ(together.handlerErrors, alone.handlerErrors);
    // One call for the six boots that decoded, then (in the fake, or after
    // the failure) the calls of each boot alone.
    ASSERT_FALSE(together.calls.empty());
    // The ids keep the order of arrival and repeat A7, so a batch must not merge boots of one
    // device. B3 appears once because its dev_reboot was dropped before the save.
    EXPECT_EQ(together.calls.front(), (FakeStore::Call{Op::SaveBoots, "A7,B3,Z9,C1,G2,A7"}));
    EXPECT_EQ(std::vector(together.calls.begin() + 1, together.calls.end()), alone.calls);
  }
}

}  // namespace
}  // namespace tarnvale::handlers::testing
