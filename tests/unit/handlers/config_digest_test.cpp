// Configuration digest reconciliation, both handlers: which documents go
// back in the config_update command, the UUID it carries, and when nothing
// is sent.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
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
using Op = FakeStore::Op;

// The same 16 bytes in two spellings: kUuid is the hyphenated form the commands carry, kUuidHex
// the bare digits the boot row holds. The UUID tests depend on the two agreeing digit for digit.
constexpr const char* kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kUuidHex = "6ba7b8109dad11d180b400c04fd430c8";
constexpr const char* kOtherUuid = "00112233-4455-6677-8899-aabbccddeeff";

// fib.json holds <, & and > so that the byte test can see how they are escaped. A document name
// that addDevice knows but this map lacks is stored as empty text.
const std::map<std::string, std::string> kDocuments{
    {"fib.json", R"({"a": "<&>"})"},
    {"nat.json", R"({"n": 1})"},
    {"firewall.json", R"({"f": []})"},
};

// Hashes with the same store::md5Hex as the fake store, so the result equals A7's stored digest. A
// name outside kDocuments makes at() throw.
std::string md5Of(const std::string& name) { return store::md5Hex(kDocuments.at(name)); }

// The cast to unsigned char is needed because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// {"name":…,"md5":…} entries of a digest message.
std::string cfgmd5s(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string list;
  for (const auto& [name, md5] : entries) {
    // Doubled braces are how fmt prints a single one. The list is empty only before the first
    // entry, so commas fall between entries: fib.json with "0" alone gives
    // [{"name":"fib.json","md5":"0"}]. Names and digests go in unescaped, so they must not contain
    // quotes or backslashes.
    list += fmt::format(R"({}{{"name":"{}","md5":"{}"}})", list.empty() ? "" : ",", name, md5);
  }
  return "[" + list + "]";
}

// The list goes in as raw JSON, so it must be a complete value such as cfgmd5s returns.
std::string digests(const std::string& uuid, const std::string& list) {
  return fmt::format(R"({{"uuid":"{}","timestamp":1,"role":"device","cmd":"config_md5","data":{{"cfgmd5s":{}}}}})",
                     uuid, list);
}

struct Handler {
  const char* name;
  mqtt::Outcome (*handle)(Context&, const mqtt::Message&);
  const char* kind;  // the topic's class and path word: notify or report
};
// Some tests index this array and keep their expectations in parallel arrays, so a new or moved
// handler needs the same change in expectedWarnings and expectedCalls.
const Handler kHandlers[] = {
    {"pnConfigMd5Handle", pnConfigMd5Handle, "notify"},
    {"prConfigMd5Handle", prConfigMd5Handle, "report"},
};

// With the default prefix the two handlers get local/devid/A7/notify/config/md5 and
// local/devid/A7/report/config/md5.
std::string topicOf(const Handler& h, const std::string& prefix = "local/devid/A7") {
  return fmt::format("{}/{}/config/md5", prefix, h.kind);
}

// A7 has the three documents and has booted with kUuid.
void addA7(FakeContext& fake) {
  // Both maps are filled directly, not through the store's recorded operations, so the setup
  // leaves nothing in fake.store.calls.
  fake.store.addDevice("A7", "cloud", kDocuments);
  fake.store.bootUuids["A7"] = kUuidHex;
}

// The names and contents of a command's "configs", checked against the
// command's envelope.
std::map<std::string, std::string> configsOf(const Publication& command, const std::string& uuid) {
  const auto json = nlohmann::json::parse(command.bytes);
  EXPECT_EQ(json["uuid"], uuid);
  EXPECT_EQ(json["timestamp"], kNow);
  EXPECT_EQ(json["role"], "tarnvale");
  EXPECT_EQ(json["cmd"], "config_update");
  EXPECT_EQ(command.qos, 2);
  EXPECT_FALSE(command.retained);
  std::map<std::string, std::string> configs;
  // get<std::string> throws unless the content is a JSON string, so a document embedded as an
  // object instead of as text would fail here.
  for (const auto& cfg : json["data"]["configs"]) configs[cfg["name"]] = cfg["content"].get<std::string>();
  return configs;
}

TEST(ConfigDigest, DifferingDigestsGetOneCommandWithTheStoredDocuments) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> reported;
    std::map<std::string, std::string> sent;  // name -> content; empty: nothing is sent
  };
  // A reported "0" can never equal a 32-digit digest, so it forces a difference. The capitals and
  // the trailing space show that digests are compared as exact text. kel.json is not in
  // kDocuments, so the fake holds it as empty text and sending it must yield "" rather than skip
  // it.
  const Case cases[] = {
      {"all equal", {{"fib.json", md5Of("fib.json")}, {"nat.json", md5Of("nat.json")}}, {}},
      {"one differs", {{"fib.json", "0"}, {"nat.json", md5Of("nat.json")}}, {{"fib.json", kDocuments.at("fib.json")}}},
      {"capital hexadecimal digits differ",
       {{"nat.json", upper(md5Of("nat.json"))}},
       {{"nat.json", kDocuments.at("nat.json")}}},
      {"three differ",
       {{"fib.json", ""}, {"nat.json", "x"}, {"firewall.json", md5Of("firewall.json") + " "}},
       {{"fib.json", kDocuments.at("fib.json")},
        {"nat.json", kDocuments.at("nat.json")},
        {"firewall.json", kDocuments.at("firewall.json")}}},
      {"a name reported twice is sent once if either differs",
       {{"fib.json", md5Of("fib.json")}, {"fib.json", "0"}, {"fib.json", "1"}},
       {{"fib.json", kDocuments.at("fib.json")}}},
      {"an empty stored document goes out as empty text", {{"kel.json", "0"}}, {{"kel.json", ""}}},
      {"empty list", {}, {}},
  };
  for (const auto& h : kHandlers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", h.name, c.what));
      LogCapture log(4);
      FakeContext fake;
      addA7(fake);
      const std::string payload = digests(kUuid, cfgmd5s(c.reported));

      // Publications and log are read right after this call without waiting, so the handler must
      // have done both by the time it returns.
      h.handle(fake.ctx, message(topicOf(h), payload));

      const auto published = fake.publisher.published();
      const auto entries = logEntries(log.text());
      ASSERT_FALSE(entries.empty());
      EXPECT_EQ(entries[0], (LogEntry{"info", h.name, topicOf(h) + "\n" + payload}));
      // When every digest matches, the entry line checked above must also be the only log line.
      if (c.sent.empty()) {
        EXPECT_THAT(published, IsEmpty());
        EXPECT_EQ(entries.size(), 1u) << log.text();
        continue;
      }
      // An ASSERT here, not an EXPECT, because published[0] is read next; a failure ends the whole
      // test, not just this case.
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].topic, "local/devid/A7/cmd/config/update");
      EXPECT_EQ(configsOf(published[0], kUuid), c.sent);
      EXPECT_EQ(entries.size(), 2u) << log.text();
    }
  }
}

TEST(ConfigDigest, TheCommandsBytes) {
  for (const auto& h : kHandlers) {
    SCOPED_TRACE(h.name);
    LogCapture log(4);
    FakeContext fake;
    addA7(fake);
    h.handle(fake.ctx, message(topicOf(h), digests(kUuid, cfgmd5s({{"fib.json", "0"}}))));
    const auto published = fake.publisher.published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(
        published[0].bytes,
        fmt::format(R"({{"uuid":"{}","timestamp":{},"role":"tarnvale","cmd":"config_update",)"
                    R"("data":{{"configs":[{{"name":"fib.json","content":"{{\"a\": \"\u003c\u0026\u003e\"}}"}}]}}}})",
                    kUuid, kNow));
  }
}

// The part of the topic before notify or report is kept and cmd/config/update is appended, so a
// device reporting through east/aggid is answered there and not under local/devid.
TEST(ConfigDigest, AnsweredOnTheSendersOwnCommandTopic) {
  const std::pair<const char*, const char*> cases[] = {
      {"local/devid/A7", "local/devid/A7/cmd/config/update"},
      {"east/aggid/A7", "east/aggid/A7/cmd/config/update"},
  };
  for (const auto& h : kHandlers) {
    for (const auto& [prefix, commandTopic] : cases) {
      SCOPED_TRACE(fmt::format("{} {}", h.name, prefix));
      LogCapture log(4);
      FakeContext fake;
      addA7(fake);
      h.handle(fake.ctx, message(topicOf(h, prefix), digests(kUuid, cfgmd5s({{"nat.json", "0"}}))));
      const auto published = fake.publisher.published();
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].topic, commandTopic);
    }
  }
}

// Document names are matched case-sensitively: FIB.json counts as unknown although fib.json is
// stored.
TEST(ConfigDigest, NamesWithoutAStoredDigestAreWarnedAboutAndSkipped) {
  // In kHandlers order: the report handler's warning also names the device.
  const std::vector<std::string> expectedWarnings[] = {
      {"route.json config no found in database\n", "FIB.json config no found in database\n"},
      {"A7 route.json config no found in database\n", "A7 FIB.json config no found in database\n"},
  };
  for (std::size_t i = 0; i < std::size(kHandlers); ++i) {
    const auto& h = kHandlers[i];
    SCOPED_TRACE(h.name);
    LogCapture log(4);
    FakeContext fake;
    addA7(fake);

    // The known fib.json stands between two unknown names, so the test fails if the handler stops
    // at the first unknown one.
    h.handle(fake.ctx,
             message(topicOf(h), digests(kUuid, cfgmd5s({{"route.json", "x"}, {"fib.json", "0"}, {"FIB.json", "0"}}))));

    const auto published = fake.publisher.published();
    ASSERT_EQ(published.size(), 1u) << "the other entries are still compared";
    EXPECT_EQ(configsOf(published[0], kUuid),
              (std::map<std::string, std::string>{{"fib.json", kDocuments.at("fib.json")}}));
    // Collected in log order, which must follow the order of the reported entries.
    std::vector<std::string> warnings;
    for (const auto& e : logEntries(log.text())) {
      if (e.level != "warning") continue;
      warnings.push_back(e.message);
      EXPECT_EQ(e.function, h.name) << "the line names its handler";
    }
    EXPECT_EQ(warnings, expectedWarnings[i]);
  }
}

TEST(ConfigDigest, UnknownDeviceGetsAWarningPerNameAndNothing) {
  // The report handler compares against an empty record.
  LogCapture log(4);
  FakeContext fake;
  // Z9 was never added, and for such a device the fake returns an empty record without an error.
  // Each name therefore lacks a stored digest and is warned about, rather than the read being
  // logged as failed.
  prConfigMd5Handle(fake.ctx, message("local/devid/Z9/report/config/md5",
                                      digests(kUuid, cfgmd5s({{"fib.json", "0"}, {"nat.json", "1"}}))));
  EXPECT_THAT(fake.publisher.published(), IsEmpty());
  EXPECT_THAT(messagesAt(logEntries(log.text()), "warning"),
              ElementsAre("Z9 fib.json config no found in database\n", "Z9 nat.json config no found in database\n"));
  // With nothing to send, the boot UUID is not read either.
  EXPECT_THAT(fake.store.calls, ElementsAre(FakeStore::Call{Op::GetDevice, "Z9"}));
}

// The notification must come from the device's current boot; the stored
// boot UUID is read first, on every accepted notification.
TEST(ConfigDigest, NotificationChecksTheStoredBootUuid) {
  struct Case {
    const char* what;
    std::string envelopeUuid;
    std::optional<std::string> stored;  // the boot row's uuid text; none: no boot row
    bool readFails;
    std::string error;  // empty: passes the check
  };
  // The envelope's UUID is compared by value, so capitals and missing hyphens do not matter there.
  // The stored text must be bare digits: with hyphens it converts to a different UUID, and even an
  // envelope with the identical text is refused. The error prints the envelope's UUID, not the
  // stored one.
  const Case cases[] = {
      {"same UUID", kUuid, kUuidHex, false, ""},
      {"same UUID in capitals", upper(kUuid), kUuidHex, false, ""},
      {"same UUID as bare digits", kUuidHex, kUuidHex, false, ""},
      {"stored in capitals", kUuid, upper(kUuidHex), false, ""},
      {"another UUID", kOtherUuid, kUuidHex, false, fmt::format("invalid uuid {}\n", kOtherUuid)},
      {"stored with hyphens converts to another UUID", kUuid, kUuid, false, fmt::format("invalid uuid {}\n", kUuid)},
      {"never booted", kUuid, std::nullopt, false, "can't found uuid of A7\n"},
      {"empty stored UUID", kUuid, "", false, "can't found uuid of A7\n"},
      {"the read fails", kUuid, kUuidHex, true, "can't found uuid of A7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    FakeContext fake;
    fake.store.addDevice("A7", "cloud", kDocuments);
    // A missing row makes the fake return a not-found error, while a stored "" is read
    // successfully as empty text. The handler must log the same error for both.
    if (c.stored) fake.store.bootUuids["A7"] = *c.stored;
    if (c.readFails) fake.store.fail(Op::GetUuid, "connection refused");

    // The reported "0" always differs from the stored digest, so a missing command can only come
    // from the UUID check, not from matching digests.
    pnConfigMd5Handle(
        fake.ctx, message("local/devid/A7/notify/config/md5", digests(c.envelopeUuid, cfgmd5s({{"fib.json", "0"}}))));

    const auto published = fake.publisher.published();
    const auto errors = messagesAt(logEntries(log.text()), "error");
    if (c.error.empty()) {
      ASSERT_EQ(published.size(), 1u);
      // Whatever spelling the envelope used, the command carries the lower-case hyphenated form.
      EXPECT_EQ(nlohmann::json::parse(published[0].bytes)["uuid"], kUuid);
      EXPECT_THAT(errors, IsEmpty());
      EXPECT_THAT(fake.store.calls,
                  ElementsAre(FakeStore::Call{Op::GetUuid, "A7"}, FakeStore::Call{Op::GetDevice, "A7"}));
    } else {
      EXPECT_THAT(published, IsEmpty());
      EXPECT_THAT(errors, ElementsAre(c.error));
      EXPECT_THAT(functionsAt(logEntries(log.text()), "error"), ElementsAre("pnConfigMd5Handle"));
      EXPECT_THAT(fake.store.calls, ElementsAre(FakeStore::Call{Op::GetUuid, "A7"})) << "the device is not read";
    }
  }
}

// The report handler never looks at the envelope's UUID; it reads the boot
// UUID only when something differs, and the command carries that.
TEST(ConfigDigest, ReportCarriesTheStoredBootUuid) {
  struct Case {
    const char* what;
    std::string reportedMd5;  // for fib.json
    std::optional<std::string> stored;
    std::optional<std::string> commandUuid;  // none: nothing sent
    std::vector<std::string> errors;
    std::vector<FakeStore::Call> calls;
  };
  // The reverse of the notification handler's order: device first, then boot UUID.
  const std::vector<FakeStore::Call> readBoth{{Op::GetDevice, "A7"}, {Op::GetUuid, "A7"}};
  // In the hyphenated case conversion stops at the first hyphen: 6ba7b810 is kept and the
  // remaining twelve bytes are zero. Unlike the notification handler, this one still sends the
  // command. The last case reports a matching digest, so the missing boot row goes unnoticed.
  const Case cases[] = {
      {"differs", "0", kUuidHex, kUuid, {}, readBoth},
      {"stored with hyphens converts as far as it is hexadecimal",
       "0",
       kUuid,
       "6ba7b810-0000-0000-0000-000000000000",
       {},
       readBoth},
      {"never booted, something differs", "0", std::nullopt, std::nullopt, {"can't found uuid of A7\n"}, readBoth},
      {"empty stored UUID, something differs", "0", "", std::nullopt, {"can't found uuid of A7\n"}, readBoth},
      {"never booted, nothing differs", md5Of("fib.json"), std::nullopt, std::nullopt, {}, {{Op::GetDevice, "A7"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    FakeContext fake;
    fake.store.addDevice("A7", "cloud", kDocuments);
    if (c.stored) fake.store.bootUuids["A7"] = *c.stored;

    // The envelope deliberately carries kOtherUuid, so a handler that copied it into the command
    // would fail configsOf's UUID check.
    prConfigMd5Handle(fake.ctx, message("local/devid/A7/report/config/md5",
                                        digests(kOtherUuid, cfgmd5s({{"fib.json", c.reportedMd5}}))));

    const auto published = fake.publisher.published();
    if (c.commandUuid) {
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(configsOf(published[0], *c.commandUuid).size(), 1u);
    } else {
      EXPECT_THAT(published, IsEmpty());
    }
    EXPECT_THAT(messagesAt(logEntries(log.text()), "error"), ::testing::ElementsAreArray(c.errors));
    // Each also matches an empty list, so cases without errors pass here.
    EXPECT_THAT(functionsAt(logEntries(log.text()), "error"), ::testing::Each(std::string("prConfigMd5Handle")));
    EXPECT_EQ(fake.store.calls, c.calls);
  }
}

TEST(ConfigDigest, RejectedMessagesAndStoreFailuresSendNothing) {
  struct Case {
    const char* what;
    std::string payload;
    std::optional<Op> failing;
    std::vector<std::string> errors;  // empty: an undecodable payload, logged twice
  };
  // The two wrong-command payloads have no uuid, yet the only expected error is about the command,
  // so the notification handler must check the command before the boot UUID.
  const Case cases[] = {
      {"wrong command",
       R"({"cmd":"config_MD5","data":{"cfgmd5s":[{"name":"fib.json","md5":"0"}]}})",
       std::nullopt,
       {R"(invalid cmd "config_MD5")"}},
      {"the command of another message",
       R"({"cmd":"config","data":{"cfgmd5s":[]}})",
       std::nullopt,
       {R"(invalid cmd "config")"}},
      {"the device read fails",
       digests(kUuid, cfgmd5s({{"fib.json", "0"}})),
       Op::GetDevice,
       {"Error 2013: Lost connection"}},
      {"undecodable", R"({"cmd":"config_md5","data":{"cfgmd5s":{}}})", std::nullopt, {}},
      {"not JSON", "fib.json 0", std::nullopt, {}},
  };
  for (const auto& h : kHandlers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", h.name, c.what));
      LogCapture log(4);
      FakeContext fake;
      addA7(fake);
      // Only the device read fails. The notification handler's earlier boot UUID read still
      // succeeds, because addA7 stored the matching row.
      if (c.failing) fake.store.fail(*c.failing, "Error 2013: Lost connection");

      h.handle(fake.ctx, message(topicOf(h), c.payload));

      EXPECT_THAT(fake.publisher.published(), IsEmpty());
      const auto errors = messagesAt(logEntries(log.text()), "error");
      // Both lines must have the same text, and decoding must fail before the store is touched.
      if (c.errors.empty()) {
        ASSERT_EQ(errors.size(), 2u) << log.text();
        EXPECT_EQ(errors[0], errors[1]);
        EXPECT_THAT(fake.store.calls, IsEmpty());
      } else {
        EXPECT_EQ(errors, c.errors);
      }
    }
  }
}

TEST(ConfigDigest, NoDataIsAnEmptyList) {
  // The notification handler still checks the boot UUID and reads the device;
  // the report handler only reads the device.
  const std::vector<FakeStore::Call> expectedCalls[] = {
      {{Op::GetUuid, "A7"}, {Op::GetDevice, "A7"}},
      {{Op::GetDevice, "A7"}},
  };
  for (std::size_t i = 0; i < std::size(kHandlers); ++i) {
    // A missing "data" and an explicit null must behave alike, as an empty cfgmd5s does.
    for (const std::string& payload : {fmt::format(R"({{"uuid":"{}","cmd":"config_md5"}})", kUuid),
                                       fmt::format(R"({{"uuid":"{}","cmd":"config_md5","data":null}})", kUuid)}) {
      SCOPED_TRACE(fmt::format("{} {}", kHandlers[i].name, payload));
      LogCapture log(4);
      FakeContext fake;
      addA7(fake);
      kHandlers[i].handle(fake.ctx, message(topicOf(kHandlers[i]), payload));
      EXPECT_THAT(fake.publisher.published(), IsEmpty());
      EXPECT_EQ(fake.store.calls, expectedCalls[i]);
      // Only the entry line: a missing list is neither an error nor a warning.
      EXPECT_EQ(logEntries(log.text()).size(), 1u) << log.text();
    }
  }
}

}  // namespace
}  // namespace tarnvale::handlers::testing
