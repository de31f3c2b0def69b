// Modem firmware revision check: a revision outside the accepted list raises
// one alert per message, listing what was reported beside what is accepted.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "handlers/handlers.h"
#include "log_entries.h"
#include "mail/alert_text.h"
#include "support/log_capture.h"

namespace tarnvale::handlers::testing {
namespace {

using tarnvale::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kTopic = "local/devid/A7/notify/network/modem/revision";
// In the order the alert body lists them, since the expected body is built from this text.
constexpr const char* kAccepted = "RM500QGLABR11A06M4G,EM06ELAR03A09M4G,A50C4B07A7600M7";

// The list is inserted as raw JSON, so a caller can also pass null or a list of the wrong type.
// Doubled braces stand for single ones in a fmt format; only the lone {} is filled.
std::string revisions(const std::string& list) {
  return fmt::format(R"({{"uuid":null,"timestamp":1,"role":"device","cmd":"network_modem_revision",)"
                     R"("data":{{"revisions":{}}}}})",
                     list);
}

TEST(ModemRevision, OneAlertWhenARevisionIsNotAccepted) {
  struct Case {
    const char* what;
    std::string payload;
    bool alert;
    std::string reportedInBody;
  };
  // An absent or null list counts as nothing reported and raises no alert. A list holding one
  // empty string does count as a report, and is not accepted.
  const Case cases[] = {
      {"all accepted", revisions(R"(["RM500QGLABR11A06M4G","A50C4B07A7600M7","EM06ELAR03A09M4G"])"), false, ""},
      {"empty list", revisions("[]"), false, ""},
      {"null list", revisions("null"), false, ""},
      {"no data", R"({"cmd":"network_modem_revision"})", false, ""},
      {"empty data", R"({"cmd":"network_modem_revision","data":{}})", false, ""},
      {"one unknown after an accepted one", revisions(R"(["EM06ELAR03A09M4G","X1"])"), true, "EM06ELAR03A09M4G,X1"},
      {"two unknown: still one alert", revisions(R"(["X1","X2"])"), true, "X1,X2"},
      {"letter case counts", revisions(R"(["em06elar03a09m4g"])"), true, "em06elar03a09m4g"},
      {"nothing is trimmed", revisions(R"(["EM06ELAR03A09M4G "])"), true, "EM06ELAR03A09M4G "},
      {"an empty revision", revisions(R"([""])"), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log(4);
    FakeContext fake;

    pnNetworkModemRevisionHandle(fake.ctx, message(kTopic, c.payload));

    EXPECT_THAT(fake.publisher.published(), IsEmpty());
    // The check needs nothing from the store, so a message is judged without any device row being
    // present.
    EXPECT_THAT(fake.store.calls, IsEmpty());
    // One entry even when an alert is raised: the alert itself leaves no line in the log.
    EXPECT_THAT(logEntries(log.text()),
                ElementsAre(LogEntry{"info", "pnNetworkModemRevisionHandle", std::string(kTopic) + "\n" + c.payload}));
    const auto alerts = fake.alerts.raised();
    if (!c.alert) {
      EXPECT_THAT(alerts, IsEmpty());
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].alert.topic, kTopic);
    EXPECT_EQ(alerts[0].alert.cmd, "network_modem_revision");
    EXPECT_EQ(alerts[0].alert.subjectFormat, "模组固件错误: %s下%s");
    // The alert carries the template; composeSubject fills its two %s in order, the area first and
    // then the device id.
    EXPECT_EQ(mail::composeSubject(alerts[0].alert.subjectFormat, "local", "A7"), "模组固件错误: local下A7");
    // The body lists everything the device reported, accepted revisions included, joined by commas
    // without spaces: EM06ELAR03A09M4G and X1 give [EM06ELAR03A09M4G,X1].
    EXPECT_EQ(alerts[0].alert.body,
              fmt::format("device_revisions: [{}]\n\nvalid_revisions: [{}]", c.reportedInBody, kAccepted));
    // Only the end is compared, since the directory part of the path depends on where the sources
    // are built.
    EXPECT_THAT(alerts[0].originFile, ::testing::EndsWith("modem_revision.cpp"));
  }
}

// The same message twice gives two alerts: nothing is remembered between calls that would hold
// back a repeat.
TEST(ModemRevision, EachMessageIsCheckedAfresh) {
  FakeContext fake;
  LogCapture log(4);
  for (int i = 0; i < 2; ++i) pnNetworkModemRevisionHandle(fake.ctx, message(kTopic, revisions(R"(["X1"])")));
  EXPECT_EQ(fake.alerts.raised().size(), 2u);
}

TEST(ModemRevision, RejectedMessagesRaiseNothing) {
  struct Case {
    std::string payload;
    bool undecodable;  // logged twice: by the decoder and by the handler
    std::string error;
  };
  // The cmd must match exactly, so a capital letter or an extra s is refused, and a missing cmd is
  // reported as an empty one. X1 would raise an alert if any of these messages got as far as the
  // check.
  const Case cases[] = {
      {R"({"cmd":"Network_modem_revision","data":{"revisions":["X1"]}})", false,
       R"(invalid cmd "Network_modem_revision")"},
      {R"({"cmd":"network_modem_revisions","data":{"revisions":["X1"]}})", false,
       R"(invalid cmd "network_modem_revisions")"},
      {R"({"data":{"revisions":["X1"]}})", false, R"(invalid cmd "")"},
      {R"({"cmd":"network_modem_revision","data":{"revisions":"X1"}})", true, ""},
      {R"({"cmd":"network_modem_revision","data":{"revisions":[1]}})", true, ""},
      {"X1", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    LogCapture log(4);
    FakeContext fake;

    pnNetworkModemRevisionHandle(fake.ctx, message(kTopic, c.payload));

    EXPECT_THAT(fake.alerts.raised(), IsEmpty());
    const auto errors = messagesAt(logEntries(log.text()), "error");
    // The decoder's wording is not fixed here; the test asks only that both lines say the same.
    // The ASSERT on the count guards the two index reads after it.
    if (c.undecodable) {
      ASSERT_EQ(errors.size(), 2u) << log.text();
      EXPECT_EQ(errors[0], errors[1]);
    } else {
      EXPECT_THAT(errors, ElementsAre(c.error));
    }
  }
}

}  // namespace
}  // namespace tarnvale::handlers::testing
