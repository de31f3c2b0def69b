// Policy file push: which digest reports start a push, what each attempt
// publishes, which acknowledgements end it, the reports and
// acknowledgements that are dropped, and how an unacknowledged push ends.
// Pushes run on a fake clock: a test moves them on a pause at a time.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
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

// The text itself holds a backslash and a quote, so sending it as a JSON string has to escape
// both: a\"b goes out as a\\\"b.
const std::string kFib = R"({"r": "a\"b"})";
const std::string kNat = R"({"nat": "<1>"})";
const std::string kFirewall = R"({"fw": []})";

// All three devices hold identical documents, so their digests are identical too. A test that
// sends one device's digest under another's topic therefore shows that the topic, not the digest,
// decides which push is meant.
void addDevices(FakeContext& fake) {
  for (const char* devId : {"A7", "B3", "G2"}) {
    fake.store.addDevice(devId, "cloud", {{"fib.json", kFib}, {"nat.json", kNat}, {"firewall.json", kFirewall}});
  }
}

// at() throws on an unknown device or document name, so a misspelt name fails the test instead of
// adding an empty digest to the map, as operator[] would.
std::string storedDigest(FakeContext& fake, const std::string& devId, const std::string& name) {
  return fake.store.devices.at(devId).digests.at(name);
}

// Level, function and message must all be equal, so a final newline counts. The position of the
// entry in the log is not checked.
bool logged(const LogCapture& log, const LogEntry& entry) {
  const auto entries = logEntries(log.text());
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(FilePush, ADifferingDigestPushesTheStoredFile) {
  struct Case {
    const char* what;
    std::string reportTopic;
    std::string payload;
    std::string pushTopic;
    std::string pushBytes;  // the document as one JSON string
  };
  // pushBytes is the stored text encoded once more as a JSON string: {"fw": []} becomes "{\"fw\":
  // []}", outer quotes included. The topic parts come from the report, so east/aggid/G2 is
  // answered under east/aggid/G2.
  const Case cases[] = {
      {"fib, quotes escaped", "local/devid/A7/report/file/fib/md5", "stale", "local/devid/A7/cmd/file/fib/content",
       R"("{\"r\": \"a\\\"b\"}")"},
      {"nat from an aggregation server, < and > escaped", "east/aggid/G2/report/file/nat/md5", "stale",
       "east/aggid/G2/cmd/file/nat/content", R"("{\"nat\": \"\u003c1\u003e\"}")"},
      {"firewall", "local/devid/B3/report/file/firewall/md5", "", "local/devid/B3/cmd/file/firewall/content",
       R"("{\"fw\": []}")"},
      {"an empty stored document", "local/devid/E0/report/file/fib/md5", "stale", "local/devid/E0/cmd/file/fib/content",
       R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    FakeContext fake;
    addDevices(fake);
    // No documents are given, so the row exists but its texts are empty. An existing row with an
    // empty document is still pushed, unlike a missing row, which is reported as an error.
    fake.store.addDevice("E0", "cloud");

    prFileMd5Handle(fake.ctx, message(c.reportTopic, c.payload));

    // Has to be an ASSERT: published()[0] below would read past the end of an empty vector if
    // nothing had been sent.
    ASSERT_TRUE(fake.publisher.awaitOn(c.pushTopic, 1));
    const auto first = fake.publisher.published()[0];
    EXPECT_EQ(first.topic, c.pushTopic);
    // QoS 2 asks for exactly-once delivery between client and broker. The message is not retained,
    // so the broker does not hand an old policy file to a device that subscribes later.
    EXPECT_EQ(first.qos, 2);
    EXPECT_FALSE(first.retained);
    EXPECT_EQ(first.bytes, c.pushBytes);
    // Destroys the scheduler so that no further step can add to the alerts or the log read below.
    // After this fake.pushes is empty, so running() and advance() must not be called any more.
    fake.stopPushes();

    EXPECT_THAT(fake.alerts.raised(), IsEmpty()) << "a stopped push raises nothing";
    const auto entries = logEntries(log.text());
    // At least two, not exactly two: only the opening pair and its order matter here, the report's
    // entry line and then the publication.
    ASSERT_GE(entries.size(), 2u) << log.text();
    EXPECT_EQ(entries[0], (LogEntry{"info", "prFileMd5Handle", c.reportTopic + "\n" + c.payload}));
    EXPECT_EQ(entries[1], (LogEntry{"info", "pub", c.pushTopic + " " + c.pushBytes}));
  }
}

// The device's digest must be the stored text exactly: no trimming, no case
// folding.
TEST(FilePush, OnlyTheExactStoredDigestMatches) {
  struct Case {
    const char* what;
    // A function rather than fixed text, because each payload is derived from the digest stored
    // inside the loop. The lambdas below capture nothing, which is what lets them convert to a
    // plain function pointer.
    std::string (*payload)(const std::string& stored);
    bool pushes;
  };
  const Case cases[] = {
      {"equal", [](const std::string& d) { return d; }, false},
      {"capital letters", [](const std::string& d) { return "A" + d.substr(1); }, true},
      {"trailing newline", [](const std::string& d) { return d + "\n"; }, true},
      {"leading space", [](const std::string& d) { return " " + d; }, true},
      {"empty", [](const std::string&) { return std::string(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    FakeContext fake;
    addDevices(fake);
    // A digest that starts with a letter, so that its capital form differs.
    fake.store.devices.at("A7").digests["fib.json"] = "a" + store::md5Hex(kFib).substr(1);
    // Read back from the store after the digest was replaced, so the "equal" case sends the
    // replaced text and not the real MD5 of the document.
    const std::string payload = c.payload(storedDigest(fake, "A7", "fib.json"));

    prFileMd5Handle(fake.ctx, message("local/devid/A7/report/file/fib/md5", payload));

    if (c.pushes) {
      EXPECT_TRUE(fake.publisher.awaitOn("local/devid/A7/cmd/file/fib/content", 1));
    } else {
      // Checked along with the publications, since a push that had started without sending yet
      // would show up only in running().
      EXPECT_EQ(fake.pushes->running(), 0u);
      EXPECT_THAT(fake.publisher.published(), IsEmpty());
      EXPECT_EQ(logEntries(log.text()).size(), 1u) << "only the entry line: " << log.text();
    }
  }
}

TEST(FilePush, MessagesThatCannotBeMatchedAreDropped) {
  struct Case {
    const char* what;
    std::string topic;
    std::optional<Op> failing;
    std::string error;
  };
  // The messages show how far each report gets. The file key has ".json" added and is looked up
  // with its case kept, so FIB ends as "unknown file FIB.json". Some messages end in a newline of
  // their own, which the comparison includes.
  const Case reports[] = {
      {"no device row", "local/devid/Z9/report/file/fib/md5", std::nullopt, "Z9 fib md5 inexistence\n"},
      {"unknown file key", "local/devid/A7/report/file/route/md5", std::nullopt, "unknown file route.json\n"},
      {"file key in capitals", "local/devid/A7/report/file/FIB/md5", std::nullopt, "unknown file FIB.json\n"},
      {"too few segments", "local/devid/A7/report/file", std::nullopt,
       "topic local/devid/A7/report/file format error\n"},
      {"the device read fails", "local/devid/A7/report/file/fib/md5", Op::GetDevice,
       "Error 2006: server has gone away"},
  };
  // The same failures for the acknowledgement handler, whose topics have cmd in place of report
  // and end in content/md5. Its error texts are the same as those for reports.
  const Case acknowledgements[] = {
      {"no device row", "local/devid/Z9/cmd/file/nat/content/md5", std::nullopt, "Z9 nat md5 inexistence\n"},
      {"unknown file key", "local/devid/A7/cmd/file/route/content/md5", std::nullopt, "unknown file route.json\n"},
      {"too few segments", "local/devid/A7/cmd/file", std::nullopt, "topic local/devid/A7/cmd/file format error\n"},
      {"the device read fails", "local/devid/A7/cmd/file/fib/content/md5", Op::GetDevice,
       "Error 2006: server has gone away"},
  };
  // Both handlers share one signature, so one loop can drive them. The spans only refer to the two
  // arrays above, which must stay alive as long as this table. The name is also the function
  // expected in each log entry.
  const struct {
    const char* name;
    mqtt::Outcome (*handle)(Context&, const mqtt::Message&);
    std::span<const Case> cases;
  } handlers[] = {
      {"prFileMd5Handle", prFileMd5Handle, reports},
      {"pcFileContentMd5Handle", pcFileContentMd5Handle, acknowledgements},
  };
  for (const auto& h : handlers) {
    for (const auto& c : h.cases) {
      SCOPED_TRACE(fmt::format("{}: {}", h.name, c.what));
      LogCapture log(4);
      FakeContext fake;
      addDevices(fake);
      // Set after the devices are added, so the row is there and the read error alone stops the
      // message. The same text is expected in the log unchanged.
      if (c.failing) fake.store.fail(*c.failing, "Error 2006: server has gone away");

      h.handle(fake.ctx, message(c.topic, "stale"));

      EXPECT_EQ(fake.pushes->running(), 0u);
      EXPECT_THAT(fake.publisher.published(), IsEmpty());
      const auto entries = logEntries(log.text());
      // Exactly two entries: the message as it came in and one error line. A failure reported a
      // second time further up would break this count.
      ASSERT_EQ(entries.size(), 2u) << log.text();
      EXPECT_EQ(entries[0], (LogEntry{"info", h.name, c.topic + "\nstale"}));
      EXPECT_EQ(entries[1], (LogEntry{"error", h.name, c.error})) << "the line names its handler";
    }
  }
}

TEST(FilePush, OnePushPerDeviceAndFileKind) {
  LogCapture log(4);
  FakeContext fake;
  addDevices(fake);

  // The clock stays still throughout this test, so the push sends once and then waits in its first
  // pause. That keeps it running while the other reports arrive.
  prFileMd5Handle(fake.ctx, message("local/devid/A7/report/file/fib/md5", "stale"));
  ASSERT_TRUE(fake.publisher.awaitOn("local/devid/A7/cmd/file/fib/content", 1));

  // The same device and kind while that push runs: dropped, with a line.
  prFileMd5Handle(fake.ctx, message("local/devid/A7/report/file/fib/md5", "older"));
  EXPECT_TRUE(logged(log, {"info", "prFileMd5Handle", "local/devid/A7 fib push is running, report dropped"}))
      << log.text();
  EXPECT_EQ(fake.pushes->running(), 1u);

  // The same device id under other areas or role levels is the same device:
  // its stale reports start no second push.
  for (const char* topic : {"east/devid/A7/report/file/fib/md5", "west/devid/A7/report/file/fib/md5",
                            "local/aggid/A7/report/file/fib/md5"}) {
    // Only the device id and the file kind identify a push here. The area and the role level are
    // part of the topic but not of that identity, so these three reports are dropped too.
    prFileMd5Handle(fake.ctx, message(topic, "stale"));
  }
  EXPECT_EQ(fake.pushes->running(), 1u);
  EXPECT_THAT(fake.publisher.publishedOn("east/devid/A7/cmd/file/fib/content"), IsEmpty());
  EXPECT_THAT(fake.publisher.publishedOn("local/aggid/A7/cmd/file/fib/content"), IsEmpty());

  // Another device, or another kind of the same device, is not held up.
  prFileMd5Handle(fake.ctx, message("local/devid/B3/report/file/fib/md5", "stale"));
  prFileMd5Handle(fake.ctx, message("local/devid/A7/report/file/nat/md5", "stale"));
  EXPECT_TRUE(fake.publisher.awaitOn("local/devid/B3/cmd/file/fib/content", 1));
  EXPECT_TRUE(fake.publisher.awaitOn("local/devid/A7/cmd/file/nat/content", 1));
  // Three pushes: fib for A7, fib for B3 and nat for A7.
  EXPECT_EQ(fake.pushes->running(), 3u);
  fake.stopPushes();

  EXPECT_EQ(fake.publisher.publishedOn("local/devid/A7/cmd/file/fib/content").size(), 1u)
      << "the dropped report started nothing";
  const auto entries = logEntries(log.text());
  // Four drops: the "older" report under the original topic and one for each of the three topic
  // variants. The reports for B3 and for nat must not be among them.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const LogEntry& e) { return e.message.find("report dropped") != std::string::npos; }),
            4)
      << "only the report of A7 and its three variants were dropped";
}

// At the cap a stale report starts nothing: it is counted, and a warning
// says so once a second however many arrive.
TEST(FilePush, AtTheCapReportsAreDroppedWithAWarningASecond) {
  LogCapture log(4);
  PushSettings settings = kPushSettings;
  // Two is the smallest setup that fills the cap with pushes of different devices and leaves G2 as
  // a third device with no push of its own, so its reports are dropped for the cap and not as
  // duplicates.
  settings.maxRunning = 2;
  FakeContext fake(settings);
  addDevices(fake);
  prFileMd5Handle(fake.ctx, message("local/devid/A7/report/file/fib/md5", "stale"));
  prFileMd5Handle(fake.ctx, message("local/devid/B3/report/file/fib/md5", "stale"));
  for (int i = 0; i < 5; ++i) prFileMd5Handle(fake.ctx, message("local/devid/G2/report/file/fib/md5", "stale"));
  EXPECT_EQ(fake.pushes->running(), 2u);
  EXPECT_THAT(fake.publisher.publishedOn("local/devid/G2/cmd/file/fib/content"), IsEmpty());
  // Every dropped report is counted, all five, while the log gets a single warning because the
  // fake clock has not moved between them.
  EXPECT_EQ(fake.metrics.snapshot().pushesDroppedWhileFull, 5u);
  const LogEntry warning{"warning", "prFileMd5Handle",
                         "local/devid/G2 fib report dropped: 2 pushes are running, the most maxPushes allows"};
  const auto entries = logEntries(log.text());
  EXPECT_EQ(std::count(entries.begin(), entries.end(), warning), 1) << log.text();

  fake.advance(std::chrono::seconds(1));  // both pushes send again; a second has passed
  // The two earlier pushes are only at their second attempt and still fill the cap, so this report
  // is dropped as well.
  prFileMd5Handle(fake.ctx, message("local/devid/G2/report/file/fib/md5", "stale"));
  const auto later = logEntries(log.text());
  // Two in the whole log: one for the five reports of the first second and one for the report
  // after the clock moved on.
  EXPECT_EQ(std::count(later.begin(), later.end(), warning), 2) << log.text();
}

TEST(FilePush, TheDevicesAcknowledgementEndsThePush) {
  LogCapture log(4);
  FakeContext fake;
  addDevices(fake);

  prFileMd5Handle(fake.ctx, message("local/devid/A7/report/file/nat/md5", "stale"));
  // Arrives during the pause after the first send. The handler only leaves word for the push and
  // does not end it, which is why running() is still 1 afterwards.
  pcFileContentMd5Handle(fake.ctx,
                         message("local/devid/A7/cmd/file/nat/content/md5", storedDigest(fake, "A7", "nat.json")));

  // The push takes the token when its pause ends, and ends as finished.
  EXPECT_EQ(fake.pushes->running(), 1u);
  // One whole pause. The push looks for the acknowledgement when the pause ends, and finishes
  // there instead of sending again.
  fake.advance(std::chrono::seconds(1));
  EXPECT_EQ(fake.pushes->running(), 0u);
  EXPECT_GE(fake.publisher.publishedOn("local/devid/A7/cmd/file/nat/content").size(), 1u);
  EXPECT_TRUE(logged(log, {"info", "syncKeldevFile", "keldev updates config finished"})) << log.text();
  EXPECT_THAT(fake.alerts.raised(), IsEmpty());

  // The push is over: the next differing report pushes again.
  const auto before = fake.publisher.publishedOn("local/devid/A7/cmd/file/nat/content").size();
  // The stored digest still differs from "stale", so a new push is due. It can start only if the
  // finished one has given up its place for A7 and nat.
  prFileMd5Handle(fake.ctx, message("local/devid/A7/report/file/nat/md5", "stale"));
  // The finished push has already published on this topic, so the wait is for one more than
  // before; waiting for 1 would succeed at once.
  EXPECT_TRUE(fake.publisher.awaitOn("local/devid/A7/cmd/file/nat/content", before + 1));
}

TEST(FilePush, OtherAcknowledgementsDoNotEndThePush) {
  LogCapture log(5);
  FakeContext fake;
  addDevices(fake);

  prFileMd5Handle(fake.ctx, message("local/devid/A7/report/file/fib/md5", "stale"));
  ASSERT_TRUE(fake.publisher.awaitOn("local/devid/A7/cmd/file/fib/content", 1));

  const std::string a7Fib = storedDigest(fake, "A7", "fib.json");
  struct Case {
    const char* what;
    std::string topic;
    std::string payload;
  };
  // B3 and the east and aggid variants carry a digest that equals the one the push waits for, so
  // they are turned away by topic alone. The first two have the right topic and a digest that is
  // not exactly the stored text.
  const Case cases[] = {
      {"a wrong digest", "local/devid/A7/cmd/file/fib/content/md5", "0"},
      {"the digest with a trailing newline", "local/devid/A7/cmd/file/fib/content/md5", a7Fib + "\n"},
      {"another device, with its own stored digest", "local/devid/B3/cmd/file/fib/content/md5",
       storedDigest(fake, "B3", "fib.json")},
      {"the same device id in another area", "east/devid/A7/cmd/file/fib/content/md5", a7Fib},
      {"the same device id with another role", "local/aggid/A7/cmd/file/fib/content/md5", a7Fib},
      {"another file kind of the same device", "local/devid/A7/cmd/file/nat/content/md5",
       storedDigest(fake, "A7", "nat.json")},
  };
  // All cases go to the same running push, without a fresh context for each. If any one of them
  // were accepted, the push would end at the next check and the second send expected below would
  // be absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pcFileContentMd5Handle(fake.ctx, message(c.topic, c.payload));
  }
  // Still running: it goes on to its second attempt.
  fake.advance(std::chrono::seconds(1));
  EXPECT_EQ(fake.publisher.publishedOn("local/devid/A7/cmd/file/fib/content").size(), 2u);
  EXPECT_EQ(fake.pushes->running(), 1u);
  fake.stopPushes();

  EXPECT_EQ(log.text().find("keldev updates config finished"), std::string::npos) << log.text();
  // A matching digest for which no push is running says so, for debugging.
  const auto debug = messagesAt(logEntries(log.text()), "debug");
  // These two digests match their stored files, but no push of fib to B3 or of nat to A7 is
  // running. That makes them different from a wrong digest.
  for (const char* line :
       {"B3 acknowledges no running push of fib.json", "A7 acknowledges no running push of nat.json"}) {
    EXPECT_NE(std::find(debug.begin(), debug.end(), line), debug.end()) << line;
  }
}

// Three sends a second apart, then an alert when none was acknowledged.
TEST(FilePush, AnUnacknowledgedPushSendsThreeTimesThenAlerts) {
  LogCapture log(4);
  FakeContext fake;
  addDevices(fake);
  const std::string topic = "local/devid/A7/cmd/file/firewall/content";

  prFileMd5Handle(fake.ctx, message("local/devid/A7/report/file/firewall/md5", "stale"));
  // Sends fall at 0, 1 and 2 seconds. Each round checks the count, moves 999 ms on to show that
  // nothing happens early, then adds the last millisecond. In the third round that millisecond
  // reaches 3 seconds, where the push gives up instead of sending a fourth time.
  for (std::size_t sent = 1; sent <= 3; ++sent) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(fake.publisher.publishedOn(topic).size(), sent);
    EXPECT_THAT(fake.alerts.raised(), IsEmpty());
    fake.advance(std::chrono::milliseconds(999));
    EXPECT_EQ(fake.publisher.publishedOn(topic).size(), sent) << "not before the pause ends";
    fake.advance(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fake.publisher.publishedOn(topic).size(), 3u);
  EXPECT_EQ(fake.pushes->running(), 0u);
  const auto raised = fake.alerts.raised();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].alert.topic, topic);
  // The subject is still a template at this point, with both %s unfilled.
  EXPECT_EQ(raised[0].alert.subjectFormat, "同步错误：%s下的%s聚合配置同步错误");
  EXPECT_EQ(raised[0].originFunction, "syncKeldevFile");
  EXPECT_EQ(fake.metrics.snapshot().pushesGivenUp, 1u);
  // Both the "finished" and the "timeout" line contain this text, so its absence rules out either
  // ending: giving up shows in the alert and the counter.
  EXPECT_EQ(log.text().find("keldev updates config"), std::string::npos) << log.text();
}

// An acknowledgement after the second send ends the push at the next check.
TEST(FilePush, AnAcknowledgementAfterTheSecondSendEndsThePush) {
  LogCapture log(4);
  FakeContext fake;
  addDevices(fake);
  const std::string topic = "local/devid/B3/cmd/file/fib/content";
  prFileMd5Handle(fake.ctx, message("local/devid/B3/report/file/fib/md5", "stale"));
  // Ends the first pause, so the second send goes out before the acknowledgement arrives.
  fake.advance(std::chrono::seconds(1));
  // The acknowledgement topic is the push topic with /md5 added.
  pcFileContentMd5Handle(fake.ctx, message(topic + "/md5", storedDigest(fake, "B3", "fib.json")));
  fake.advance(std::chrono::seconds(1));
  // Still two: the check at 2 seconds finds the acknowledgement before the third send would be
  // made.
  EXPECT_EQ(fake.publisher.publishedOn(topic).size(), 2u);
  EXPECT_EQ(fake.pushes->running(), 0u);
  EXPECT_THAT(fake.alerts.raised(), IsEmpty());
  EXPECT_EQ(fake.metrics.snapshot().pushesAcknowledged, 1u);
  EXPECT_TRUE(logged(log, {"info", "syncKeldevFile", "keldev updates config finished"})) << log.text();
}

// When sending falls so far behind that the deadline passes first, the push
// ends with its time-out line and no alert.
TEST(FilePush, APushPastItsDeadlineEndsWithTheTimeOutLine) {
  LogCapture log(4);
  FakeContext fake;
  addDevices(fake);
  prFileMd5Handle(fake.ctx, message("local/devid/A7/report/file/nat/md5", "stale"));
  // Must be one jump. Moved on a second at a time, the push would use up its three sends and raise
  // its alert at 3 seconds, long before the 20 second limit. Here its next step runs at 25 seconds
  // and finds the limit already passed.
  fake.advance(std::chrono::seconds(25));  // the timer was held up
  EXPECT_EQ(fake.pushes->running(), 0u);
  // Only the send made at the start. The late step neither sends again nor catches up on the
  // attempts it missed.
  EXPECT_EQ(fake.publisher.publishedOn("local/devid/A7/cmd/file/nat/content").size(), 1u);
  EXPECT_THAT(fake.alerts.raised(), IsEmpty());
  EXPECT_TRUE(logged(log, {"error", "syncKeldevFile", "keldev updates config timeout for 20s"})) << log.text();
}

}  // namespace
}  // namespace tarnvale::handlers::testing
